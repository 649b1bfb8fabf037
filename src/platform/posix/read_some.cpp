/*
 * Makes one read, repeated only when a signal interrupts it, so fewer bytes than asked may come
 * back; 0 is a failure only if ec is set.
 */
#include "platform/read_some.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace qel::platform {

std::size_t read_some(const FileHandle& f, char* buffer, std::size_t size, std::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::read(f.fd(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    ec = last_os_error();
    return 0;
  }
}

}  // namespace qel::platform
