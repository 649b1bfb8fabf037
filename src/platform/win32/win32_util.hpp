#pragma once
// Shared by the Win32 implementation only: UTF-8 <-> UTF-16, error codes, times, the
// owner-only access list, and opening names relative to an opened folder (NtCreateFile with
// a root directory: the Windows form of openat).
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.hpp"
#include "platform/windows_names.hpp"

namespace qel::platform::win32 {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

inline HANDLE h(const FileHandle& f) { return reinterpret_cast<HANDLE>(f.fd()); }
inline HANDLE h(NativeHandle n) { return reinterpret_cast<HANDLE>(n); }
inline FileHandle owned(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE || handle == nullptr ? FileHandle()
                                                             : FileHandle(reinterpret_cast<NativeHandle>(handle));
}

inline std::error_code win_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
inline std::error_code last_win_error() { return win_error(::GetLastError()); }
// Refusals decided by this layer carry portable kinds (ELOOP, EISDIR, ...).
inline std::error_code refusal(std::errc e) { return std::make_error_code(e); }

// 100 ns units since 1601 <-> nanoseconds since the Unix epoch.
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ull;
inline std::int64_t unix_ns_of_filetime(std::int64_t ft) {
  return (ft - static_cast<std::int64_t>(kUnixEpochFiletime)) * 100;
}
inline std::uint64_t filetime_value(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The owner-only access list: SYSTEM and the owner, full access, nothing inherited.
inline constexpr wchar_t kOwnerOnlySddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;OW)";
// A security descriptor holding the owner-only list; freed with LocalFree.
class OwnerOnlyDescriptor {
 public:
  OwnerOnlyDescriptor();
  ~OwnerOnlyDescriptor();
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  // Attributes for creating a file or folder with the list (nothing inherited by children).
  SECURITY_ATTRIBUTES* attributes() { return sd_ ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};
// A POSIX mode with no group or other bits asks for the owner-only list.
inline bool is_private_mode(unsigned mode) { return (mode & 077) == 0; }
// Wine keeps no access list: it turns one into Unix mode bits, and the owner-only list, whose
// owner entry is OWNER RIGHTS rather than its user, often into none, which it then reports as
// the read-only attribute; such a file could be neither deleted nor replaced. Clearing the
// attribute makes the file its owner's to read and write there. On Windows an access list
// never touches the attributes, and neither function below has anything to clear.
//
// Replaces the access list of an open object with the owner-only one (WRITE_DAC and
// FILE_READ_ATTRIBUTES needed); a file that was writable stays so.
std::error_code restrict_handle_to_owner(HANDLE object);
// Clears the read-only attribute of a file (FILE_READ_ATTRIBUTES and FILE_WRITE_ATTRIBUTES
// needed): for a file of ours just created with the owner-only list.
std::error_code clear_read_only(HANDLE file);

// Opens `name` (one component, UTF-8) relative to the folder `dir`; reparse points are opened
// themselves, never followed. `disposition` and `options` are NtCreateFile's; `created` tells
// whether the call made a new file; `share` what others may do while it is open. ec carries
// the Win32 error.
inline constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
FileHandle open_relative(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                         std::error_code& ec, PSECURITY_DESCRIPTOR sd = nullptr, bool* created = nullptr,
                         ULONG share = kShareAll);
// Opens a path with CreateFileW (share read, write and delete); `flags` are added to
// FILE_FLAG_BACKUP_SEMANTICS.
FileHandle open_path(const std::filesystem::path& p, DWORD access, DWORD disposition, DWORD flags, std::error_code& ec,
                     SECURITY_ATTRIBUTES* sa = nullptr);

// NtCreateFile's dispositions and options (winternl.h leaves most of them out).
inline constexpr ULONG kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3;
inline constexpr ULONG kDirectoryFile = 0x1, kSynchronousIo = 0x20, kNonDirectoryFile = 0x40,
                       kOpenReparsePoint = 0x200000;

struct HandleKind {
  bool disk = false;  // a file or folder on a volume (not a pipe, console or device)
  bool directory = false;
  bool reparse = false;
  std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_*, when on a volume
};
HandleKind kind_of_handle(HANDLE handle, std::error_code& ec);
// Whether the folder's own entry for `name` says reparse point. Some systems (Wine) report
// a link only there, and open what it points to even when asked not to follow it.
bool listed_as_reparse_point(HANDLE dir, std::string_view name);

// Checks what opening `name` below `dir` gave: refuses what windows_entry_refusal refuses, and
// a name that reached an entry whose own long name is another one (an 8.3 short name such as
// "CREDEN~1.JSO" aliasing a file the name checks would have refused).
std::error_code check_opened_entry(HANDLE dir, std::string_view name, HANDLE opened, WantedEntry wanted);
// Only the long-name half of that check (EINVAL), for the calls that take links themselves.
std::error_code check_long_name(HANDLE opened, std::string_view name);

// Deletes the object the handle refers to (opened with DELETE access).
std::error_code delete_by_handle(HANDLE handle);

// Whether the process `pid` runs as the same user (the token's user SID) as this one.
bool process_runs_as_current_user(DWORD pid);

}  // namespace qel::platform::win32
