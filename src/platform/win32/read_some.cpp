#include "platform/read_some.hpp"

#include <windows.h>

#include <limits>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

// A closed pipe's writer reads as the end of the data, as on Linux.
std::size_t read_some(const FileHandle& f, char* buffer, std::size_t size, std::error_code& ec) {
  ec.clear();
  const DWORD want =
      size > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max() : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(h(f), buffer, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    ec = win_error(err);
    return 0;
  }
  return got;
}

}  // namespace qel::platform
