#pragma once
// A descriptor that a thread can wait on with poll() beside other descriptors and that
// another thread makes readable (an eventfd; on Windows an event to wait for).
#include "platform/file_handle.hpp"

namespace qel::platform {

class Wakeup {
 public:
  Wakeup();
  // Makes fd() readable until drain().
  void notify();
  void drain();
  NativeHandle fd() const { return fd_.fd(); }

 private:
  FileHandle fd_;
};

}  // namespace qel::platform
