/*
 * Opens a file for appending, creating it with the given mode; each write lands at the current
 * end.
 */
#include "platform/append_file.hpp"

#include <fcntl.h>

#include "platform/os_error.hpp"

namespace qel::platform {

FileHandle open_append(const std::filesystem::path& p, unsigned mode, std::error_code& ec) {
  ec.clear();
  FileHandle f(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!f) ec = last_os_error();
  return f;
}

}  // namespace qel::platform
