#pragma once
// A descriptor that a thread can wait on with poll() beside other descriptors and that
// another thread makes readable (an eventfd).
#include "platform/file_handle.hpp"

namespace qel::platform {

class Wakeup {
 public:
  Wakeup();
  // Makes fd() readable until drain().
  void notify();
  void drain();
  int fd() const { return fd_.fd(); }

 private:
  FileHandle fd_;
};

}  // namespace qel::platform
