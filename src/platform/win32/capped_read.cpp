#include "platform/capped_read.hpp"

#include <windows.h>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

// Windows opens never wait on a pipe or device the way a FIFO does; a reparse point at the
// path is refused like a link.
FileHandle open_nofollow_nonblocking(const std::filesystem::path& p, std::error_code& ec) {
  FileHandle f = open_path(p, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, ec);
  if (ec) return {};
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return {};
  if (k.reparse) {
    ec = refusal(std::errc::too_many_symbolic_link_levels);
    return {};
  }
  return f;
}

std::optional<std::string> read_at(const FileHandle& f, std::uint64_t offset, std::size_t max, std::error_code& ec) {
  ec.clear();
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    OVERLAPPED ov{};
    const std::uint64_t at = offset + got;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max - got, 1u << 30));
    if (!::ReadFile(h(f), out.data() + got, want, &n, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      ec = last_win_error();
      return std::nullopt;
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

}  // namespace qel::platform
