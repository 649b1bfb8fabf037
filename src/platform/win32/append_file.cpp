#include "platform/append_file.hpp"

#include <windows.h>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

// Append-only access: the system puts each write at the end of the file. Attribute access
// only to keep a new private file writable.
FileHandle open_append(const std::filesystem::path& p, unsigned mode, std::error_code& ec) {
  OwnerOnlyDescriptor sd;
  const bool private_file = is_private_mode(mode);
  FileHandle f = open_path(p, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           OPEN_ALWAYS, 0, ec, private_file ? sd.attributes() : nullptr);
  const bool created = !ec && ::GetLastError() != ERROR_ALREADY_EXISTS;
  if (created && private_file) ec = clear_read_only(h(f));
  if (ec) return {};
  return f;
}

}  // namespace qel::platform
