#include "platform/append_file.hpp"

#include <windows.h>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

// Append-only access: the system puts each write at the end of the file.
FileHandle open_append(const std::filesystem::path& p, unsigned mode, std::error_code& ec) {
  OwnerOnlyDescriptor sd;
  return open_path(p, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, 0, ec,
                   is_private_mode(mode) ? sd.attributes() : nullptr);
}

}  // namespace qel::platform
