/*
 * Reports and changes file metadata, opens files under different link policies, and resolves paths
 * to their final names. Most path functions first open a handle and then ask questions of that
 * handle, so the answers describe the object actually opened even if the path is later replaced.
 * status_of_path and status_at_nofollow both end in status_of_handle, and the read openers share
 * the same kind check. Failures go into the error_code, with an empty result beside it; functions
 * returning an optional drop the reason.
 */
#include "platform/file_info.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

FileStatus status_of_handle(const FileHandle& f, std::error_code& ec) {
  ec.clear();
  FileStatus s;
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return {};
  if (!k.disk) return s;  // a pipe, console or device: neither file nor folder
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  // Two queries are needed: the first gives identity, link count and size, the second adds the
  // change time, which the first lacks.
  if (!::GetFileInformationByHandle(h(f), &info) ||
      !::GetFileInformationByHandleEx(h(f), FileBasicInfo, &basic, sizeof basic)) {
    ec = last_win_error();
    return {};
  }
  s.device = info.dwVolumeSerialNumber;
  // Windows splits 64-bit values into halves: high 1 and low 2 join to 0x100000002. The cast must
  // come before the shift, as a 32-bit value cannot be shifted by 32.
  s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.link_count = info.nNumberOfLinks;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.is_symlink = k.reparse;
  // Reparse wins over directory, so a junction is reported as a symlink and never as a folder to
  // descend into.
  s.is_directory = !k.reparse && k.directory;
  s.is_regular = !k.reparse && !k.directory;
  s.birth_ns = unix_ns_of_filetime(basic.CreationTime.QuadPart);
  s.modified_ns = unix_ns_of_filetime(basic.LastWriteTime.QuadPart);
  s.changed_ns = unix_ns_of_filetime(basic.ChangeTime.QuadPart);
  // Windows keeps no mode: the read-only attribute is what stands for the write bits.
  s.permissions = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
  return s;
}

void set_permissions(const FileHandle& f, unsigned permissions, std::error_code& ec) {
  ec.clear();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h(f), FileBasicInfo, &basic, sizeof basic)) {
    ec = last_win_error();
    return;
  }
  const DWORD before = basic.FileAttributes;
  // Any one write bit makes the file writable: 0644 & 0222 is 0200, so read-only is cleared; 0444
  // & 0222 is 0, so it is set.
  if (permissions & 0222) basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == before) return;
  // Zero attributes would mean "leave unchanged" to Windows, so a file whose sole attribute was
  // read-only would stay read-only. FILE_ATTRIBUTE_NORMAL stands for having none.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Zero times leave the file's times as they are.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(h(f), FileBasicInfo, &basic, sizeof basic)) ec = last_win_error();
}

void set_modified_time(const FileHandle& f, std::int64_t unix_ns, std::error_code& ec) {
  ec.clear();
  // FILETIME counts 100 ns steps from its own epoch: 1,000,000,000 ns becomes 10,000,000 steps
  // plus the epoch offset. Anything finer than 100 ns is lost.
  const std::uint64_t ft = static_cast<std::uint64_t>(unix_ns / 100 + static_cast<std::int64_t>(kUnixEpochFiletime));
  FILETIME written{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)};
  // The null arguments leave the creation and access times alone.
  if (!::SetFileTime(h(f), nullptr, nullptr, &written)) ec = last_win_error();
}

// Windows has no file system whose sizes are made up while reading (like /proc or /sys).
bool on_pseudo_file_system(const FileHandle&, std::error_code& ec) {
  ec.clear();
  return false;
}

FileStatus status_of_path(const std::filesystem::path& p, std::error_code& ec) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed, so the status is the target's.
  // Attribute access is enough, as no content is read.
  FileHandle f = open_path(p, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0, ec);
  if (ec) return {};
  return status_of_handle(f, ec);
}

FileStatus status_at_nofollow(NativeHandle dir_fd, const char* name, std::error_code& ec) {
  const std::string_view n(name);
  // "." becomes an empty relative name, which stands for the folder behind dir_fd itself.
  FileHandle f = n == "." ? open_relative(h(dir_fd), "", FILE_READ_ATTRIBUTES, kFileOpen, 0, ec)
                          : open_relative(h(dir_fd), n, FILE_READ_ATTRIBUTES, kFileOpen, 0, ec);
  if (ec) return {};
  return status_of_handle(f, ec);
}

namespace {

// Opens a path without following a reparse point at it; folders are refused. `link_ok`
// answers a reparse point with the link itself instead of ELOOP.
FileHandle open_nofollow(const std::filesystem::path& p, bool link_ok, std::error_code& ec) {
  FileHandle f = open_path(p, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, ec);
  if (ec) return {};
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return {};
  // Tested before the folder check because a junction is both: it must be answered as a link, not
  // as a directory.
  if (k.reparse) {
    if (link_ok) return f;
    ec = refusal(std::errc::too_many_symbolic_link_levels);
    return {};
  }
  if (k.directory) {
    ec = refusal(std::errc::is_a_directory);
    return {};
  }
  return f;
}

}  // namespace

FileHandle open_read_nofollow(const std::filesystem::path& p, std::error_code& ec) {
  // The result may be the link itself, so callers that need a plain file must check its status.
  return open_nofollow(p, true, ec);
}

FileHandle open_for_reading(const std::filesystem::path& p, std::error_code& ec) { return open_nofollow(p, false, ec); }

FileHandle open_following(const std::filesystem::path& p, std::error_code& ec) {
  FileHandle f = open_path(p, GENERIC_READ, OPEN_EXISTING, 0, ec);
  if (ec) return {};
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return {};
  // The link has been followed by now, so a link to a folder is refused as well.
  if (k.directory) {
    ec = refusal(std::errc::is_a_directory);
    return {};
  }
  return f;
}

std::optional<std::filesystem::path> final_path_of_handle(const FileHandle& f) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h(f), buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // The extra slot lets the next result pass the strict n < size test.
    buf.resize(n + 1);
  }
  // "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + buf.substr(8));
  if (buf.rfind(L"\\\\?\\", 0) == 0) buf.erase(0, 4);
  std::filesystem::path out(buf);
  if (!out.is_absolute()) return std::nullopt;
  return out;
}

// std::filesystem::canonical here only tidies the text: it follows no link or junction.
std::filesystem::path resolved_path(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  if (p.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  // The system call would stop at an embedded null and open a different, shorter path.
  if (p.native().find(L'\0') != std::wstring::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  // Resolving needs a real open, so a path that does not exist fails here.
  const FileHandle f = open_path(p, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0, ec);
  if (ec) return {};
  auto out = final_path_of_handle(f);
  if (!out) {
    ec = std::make_error_code(std::errc::io_error);
    return {};
  }
  return *out;
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = resolved_path(p, ec);
  if (ec) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& p) {
  ULARGE_INTEGER avail{};
  // The first output is what the calling user may still use, which a quota can make smaller than
  // the volume's free space.
  if (!::GetDiskFreeSpaceExW(p.c_str(), &avail, nullptr, nullptr)) return std::nullopt;
  return avail.QuadPart;
}

}  // namespace qel::platform
