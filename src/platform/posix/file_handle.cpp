/*
 * Closes the descriptor once; -1 then marks the handle empty.
 */
#include "platform/file_handle.hpp"

#include <unistd.h>

namespace qel::platform {

void FileHandle::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace qel::platform
