#pragma once
// An owned file descriptor (on Windows: a kernel handle or a socket): closed when the
// handle goes away.
#include <cstdint>
#include <utility>

namespace qel::platform {

#ifdef _WIN32
// A HANDLE or SOCKET; both use -1 for "none" (INVALID_HANDLE_VALUE, INVALID_SOCKET).
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle fd) : fd_(fd) {}
#ifdef _WIN32
  // Sockets are closed with closesocket, everything else with CloseHandle.
  static FileHandle socket(NativeHandle s) {
    FileHandle h(s);
    h.socket_ = true;
    return h;
  }
#endif
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) { take_kind(other); }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      take_kind(other);
    }
    return *this;
  }
  ~FileHandle() { reset(); }

#ifdef _WIN32
  bool valid() const { return fd_ != -1 && fd_ != 0; }
#else
  bool valid() const { return fd_ >= 0; }
#endif
  explicit operator bool() const { return valid(); }
  NativeHandle fd() const { return fd_; }
  NativeHandle release() { return std::exchange(fd_, -1); }
  void reset();

 private:
#ifdef _WIN32
  void take_kind(FileHandle& other) { socket_ = std::exchange(other.socket_, false); }
  bool socket_ = false;
#else
  void take_kind(FileHandle&) {}
#endif
  NativeHandle fd_ = -1;
};

}  // namespace qel::platform
