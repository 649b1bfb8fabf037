/*
 * Fills a buffer with random bytes from the kernel.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace qel::platform {

bool system_random(std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    // A large request may be met in part: after 300 of 1000 bytes, the next turn asks for 700.
    ssize_t n = ::getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qel::platform
