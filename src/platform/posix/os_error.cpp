#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace qel::platform {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace qel::platform
