/*
 * Opens a file without following a final link or waiting, and reads a bounded piece of it at an
 * offset.
 */
#include "platform/capped_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace qel::platform {

FileHandle open_nofollow_nonblocking(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ec = last_os_error();
  return FileHandle(fd);
}

std::optional<std::string> read_at(const FileHandle& f, std::uint64_t offset, std::size_t max, std::error_code& ec) {
  ec.clear();
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    // pread may return less than asked, so the loop goes on from offset + got; the handle's own
    // position stays put.
    ssize_t n = ::pread(f.fd(), out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_os_error();
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Shorter than max when the file ends first.
  out.resize(got);
  return out;
}

}  // namespace qel::platform
