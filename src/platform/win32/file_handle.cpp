/*
 * Releases the owned handle with the call that fits its kind, then marks the object empty.
 */
#include "platform/file_handle.hpp"

#include <winsock2.h>
#include <windows.h>

namespace qel::platform {

void FileHandle::reset() {
  if (valid()) {
    // Sockets belong to Winsock and must be closed through it, not with CloseHandle.
    if (socket_) ::closesocket(static_cast<SOCKET>(fd_));
    else ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
  }
  fd_ = -1;
  socket_ = false;
}

}  // namespace qel::platform
