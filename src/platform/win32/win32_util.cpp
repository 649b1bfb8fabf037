/*
 * Shared Win32 helpers for the platform code: text conversion, opening files, access lists and
 * checks on opened entries. Entries are opened relative to a folder handle without following
 * links, then examined through the handle, so the answers concern the object actually opened.
 * check_opened_entry joins the handle's attributes, the folder's listing and the long name into
 * one verdict. Errors travel as std::error_code, and a function with an ec parameter clears it
 * first.
 */
#include "platform/win32/win32_util.hpp"

#include "platform/error_kinds.hpp"
#include "platform/utf8_path.hpp"

#include <sddl.h>
#include <aclapi.h>
#include <winternl.h>

#include <vector>

// ntdll exports it; winternl.h leaves it out.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                               FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);

namespace qel::platform::win32 {

// The first call only measures, the second converts. With an explicit length no terminator is
// counted, and malformed UTF-8 becomes U+FFFD instead of failing.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Measures, then converts: a surrogate pair, two units, becomes four bytes, and a lone surrogate
// becomes U+FFFD.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// On failure the descriptor stays null, which Windows would read as default security; users must
// test get() first, as restrict_handle_to_owner does.
OwnerOnlyDescriptor::OwnerOnlyDescriptor() {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &sd_, nullptr))
    sd_ = nullptr;
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = sd_;
  sa_.bInheritHandle = FALSE;
}

OwnerOnlyDescriptor::~OwnerOnlyDescriptor() {
  if (sd_) ::LocalFree(sd_);
}

std::error_code clear_read_only(HANDLE file) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)) return last_win_error();
  if (!(info.FileAttributes & FILE_ATTRIBUTE_READONLY)) return {};
  // Zero times leave them as they are; zero attributes would too, hence NORMAL.
  FILE_BASIC_INFO change{};
  // Archive plus read-only, 0x21, becomes 0x20; read-only alone, 0x01, becomes 0 and then NORMAL.
  change.FileAttributes = info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change)) return last_win_error();
  return {};
}

// Replaces the object's access list with the owner-only one and blocks entries inherited from the
// parent. If a file turns read-only through that change, the bit is taken off again; directories
// and files that were read-only before keep theirs.
std::error_code restrict_handle_to_owner(HANDLE object) {
  OwnerOnlyDescriptor sd;
  if (!sd.get()) return owner_only_list_unavailable();
  BOOL present = FALSE, defaulted = FALSE;
  // Will point into the descriptor that sd owns, so sd must live until SetSecurityInfo returns.
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return last_win_error();
  std::error_code ec;
  // Must be read before the list is set, or a new read-only bit could not be told from an old one.
  const HandleKind before = kind_of_handle(object, ec);
  if (ec) return ec;
  const DWORD err =
      ::SetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return win_error(err);
  if (!before.disk || before.directory || (before.attributes & FILE_ATTRIBUTE_READONLY)) return {};
  const HandleKind after = kind_of_handle(object, ec);
  if (ec || !(after.attributes & FILE_ATTRIBUTE_READONLY)) return ec;
  // Only here is attribute access needed: a second handle, granted by the owner's new list.
  FileHandle writable = owned(::ReOpenFile(object, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!writable.valid()) return last_win_error();
  return clear_read_only(h(writable));
}

// Opens name beneath the folder handle dir; an empty name opens the folder itself again, as
// listed_as_reparse_point does. A link is opened as the link, not its target. Failure returns an
// empty handle with ec set, and created is written on success only.
FileHandle open_relative(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                         std::error_code& ec, PSECURITY_DESCRIPTOR sd, bool* created, ULONG share) {
  ec.clear();
  std::wstring wname = wide(name);
  UNICODE_STRING us;
  us.Buffer = wname.data();
  // UNICODE_STRING counts bytes without a terminator: "ab" has length 4.
  us.Length = static_cast<USHORT>(wname.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES attr;
  InitializeObjectAttributes(&attr, &us, OBJ_CASE_INSENSITIVE, dir, sd);
  IO_STATUS_BLOCK io{};
  HANDLE out = nullptr;
  // SYNCHRONIZE is added because NtCreateFile demands it for synchronous handles.
  const NTSTATUS st = ::NtCreateFile(&out, access | SYNCHRONIZE, &attr, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                     disposition, options | kSynchronousIo | kOpenReparsePoint, nullptr, 0);
  if (st < 0) {
    ec = win_error(::RtlNtStatusToDosError(st));
    return {};
  }
  if (created) *created = io.Information == 2;  // FILE_CREATED
  return owned(out);
}

// Backup semantics let this open directories too, and full sharing lets others rename or delete
// the entry meanwhile. Unlike open_relative it follows links unless flags say otherwise.
FileHandle open_path(const std::filesystem::path& p, DWORD access, DWORD disposition, DWORD flags, std::error_code& ec,
                     SECURITY_ATTRIBUTES* sa) {
  ec.clear();
  HANDLE out = ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa, disposition,
                             FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    ec = last_win_error();
    return {};
  }
  return owned(out);
}

HandleKind kind_of_handle(HANDLE handle, std::error_code& ec) {
  ec.clear();
  HandleKind k;
  const DWORD type = ::GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    // FILE_TYPE_UNKNOWN is both a real answer and the failure value; only the last error tells
    // them apart.
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) ec = last_win_error();
    return k;
  }
  k.disk = true;
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) {
    ec = last_win_error();
    return k;
  }
  k.attributes = info.FileAttributes;
  k.directory = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  k.reparse = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return k;
}

// Asks the folder's listing, not an opened handle, whether the entry carries the reparse
// attribute. A failed query counts as no.
bool listed_as_reparse_point(HANDLE dir, std::string_view name) {
  // Wildcards never belong to a real name: they would make the query a pattern.
  if (name.find_first_of("*?<>\"") != std::string_view::npos) return false;
  std::wstring wname = wide(name);
  UNICODE_STRING mask;
  mask.Buffer = wname.data();
  mask.Length = static_cast<USHORT>(wname.size() * sizeof(wchar_t));
  mask.MaximumLength = mask.Length;
  // A handle of its own, so that the folder handle's listing position is not touched.
  std::error_code ec;
  FileHandle listing = open_relative(dir, "", FILE_LIST_DIRECTORY, kFileOpen, kDirectoryFile, ec);
  if (ec) return false;
  // The entry ends in a variable-length name, so room for 512 characters follows the structure;
  // its 64-bit fields need the alignment.
  alignas(8) unsigned char buf[sizeof(FILE_DIRECTORY_INFORMATION) + 512 * sizeof(wchar_t)];
  IO_STATUS_BLOCK io{};
  // The first TRUE asks for a single entry, the second restarts the scan, so the mask yields the
  // named entry or an error.
  const NTSTATUS st = ::NtQueryDirectoryFile(h(listing), nullptr, nullptr, nullptr, &io, buf, sizeof buf,
                                             FileDirectoryInformation, TRUE, &mask, TRUE);
  if (st < 0) return false;
  const auto* info = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buf);
  return (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The listing is consulted only for a disk entry whose handle shows no reparse attribute, and the
// name is compared only once the kind is accepted.
std::error_code check_opened_entry(HANDLE dir, std::string_view name, HANDLE opened, WantedEntry wanted) {
  std::error_code ec;
  const HandleKind k = kind_of_handle(opened, ec);
  if (ec) return ec;
  const bool listed = k.disk && !k.reparse && listed_as_reparse_point(dir, name);
  if (auto refused = windows_entry_refusal(k.attributes, k.disk, listed, wanted)) return refusal(*refused);
  return check_long_name(opened, name);
}

// Refuses an entry opened through another name, such as the short form PROGRA~1 for "Program
// Files". Case differences pass.
std::error_code check_long_name(HANDLE opened, std::string_view name) {
  // The normalised final path carries every component's long name, whatever name opened it.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(opened, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_win_error();
    // On success n excludes the terminator and is below the size; otherwise it is the size needed,
    // and the loop tries again.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  const std::size_t cut = buf.find_last_of(L"\\/");
  const std::wstring final_name = cut == std::wstring::npos ? buf : buf.substr(cut + 1);
  const std::wstring asked = wide(name);
  if (::CompareStringOrdinal(final_name.data(), static_cast<int>(final_name.size()), asked.data(),
                             static_cast<int>(asked.size()), TRUE) != CSTR_EQUAL)
    return refusal(std::errc::invalid_argument);
  return {};
}

// Marks the file for deletion, which happens once its handles are closed; the handle needs DELETE
// access.
std::error_code delete_by_handle(HANDLE handle) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info)) return last_win_error();
  return {};
}

namespace {

// The user SID of a process's token, copied out; empty when it cannot be read.
std::vector<unsigned char> token_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<unsigned char> buf(256);
  DWORD needed = 0;
  bool ok = ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &needed);
  if (!ok && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buf.resize(needed);
    ok = ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &needed);
  }
  ::CloseHandle(token);
  if (!ok) return {};
  // The SID lies inside buf, so its bytes are copied out before buf goes away.
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid;
  const DWORD len = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + len};
}

}  // namespace

bool process_runs_as_current_user(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  const std::vector<unsigned char> theirs = token_user_sid(process);
  ::CloseHandle(process);
  const std::vector<unsigned char> ours = token_user_sid(::GetCurrentProcess());
  // Two unreadable tokens would compare equal as empty vectors, hence the first test.
  return !theirs.empty() && theirs == ours;
}

}  // namespace qel::platform::win32

namespace qel {

// The native path is UTF-16, so this avoids the ANSI code page that path.string() would use.
std::string utf8_text(const std::filesystem::path& path) { return platform::win32::narrow(path.native()); }

}  // namespace qel
