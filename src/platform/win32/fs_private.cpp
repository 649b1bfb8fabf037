/*
 * Creates, writes, moves and inspects files and folders through Win32 calls, reporting failures
 * through an error code instead of throwing them. A new file goes from exclusive creation through
 * writing and flushing to a rename that either replaces the target or refuses to. Work on an open
 * file goes through its handle, while renames, folder creation and removal go by path. Permission
 * modes matter only when private, where they become an owner-only access list.
 */
#include "platform/fs_private.hpp"

#include <windows.h>

#include "platform/win32/win32_util.hpp"
#include "platform/windows_names.hpp"

namespace qel::platform {

using namespace win32;

// A private mode (no group or other bits) gives the new file the owner-only access list.
FileHandle create_new_file(const path& p, unsigned mode, std::error_code& ec) {
  OwnerOnlyDescriptor sd;
  const bool private_file = is_private_mode(mode);
  FileHandle f = open_path(p, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT,
                           ec, private_file ? sd.attributes() : nullptr);
  if (!ec && private_file) ec = clear_read_only(h(f));
  if (ec) return {};
  return f;
}

void write_all(const FileHandle& f, std::string_view bytes, std::error_code& ec) {
  ec.clear();
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so one call gets at most 1 GiB: a 2.5 GiB view goes out as
    // 1, 1 and 0.5 GiB if each write is complete.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h(f), bytes.data(), chunk, &put, nullptr)) {
      ec = last_win_error();
      return;
    }
    // A write that succeeds with no progress would otherwise repeat forever.
    if (put == 0) {
      ec = refusal(std::errc::io_error);
      return;
    }
    bytes.remove_prefix(put);
  }
}

// FlushFileBuffers needs a handle with write access, such as create_new_file returns.
void flush_to_disk(const FileHandle& f, std::error_code& ec) {
  ec.clear();
  if (!::FlushFileBuffers(h(f))) ec = last_win_error();
}

// Does nothing here, so data is only forced to disk by flush_to_disk.
void start_writeback(const FileHandle&, std::uint64_t, std::uint64_t) {}

// Sets the length directly, leaving the file position where it was.
void resize_file(const FileHandle& f, std::uint64_t size, std::error_code& ec) {
  ec.clear();
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(h(f), FileEndOfFileInfo, &info, sizeof info)) ec = last_win_error();
}

// Both handles refer to one open file and share its position, so seek_to on either moves both;
// each is closed on its own.
FileHandle duplicate_handle(const FileHandle& f, std::error_code& ec) {
  ec.clear();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h(f), ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    ec = last_win_error();
    return {};
  }
  return owned(copy);
}

void seek_to(const FileHandle& f, std::uint64_t offset, std::error_code& ec) {
  ec.clear();
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(h(f), to, nullptr, FILE_BEGIN)) ec = last_win_error();
}

void rename_replace(const path& from, const path& to, std::error_code& ec) {
  ec.clear();
  // Without MOVEFILE_COPY_ALLOWED, a file move to another volume fails rather than turning into a
  // copy.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ec = last_win_error();
}

void rename_no_replace(const path& from, const path& to, std::error_code& ec) {
  ec.clear();
  // Leaving out the replace flag makes the move itself refuse an existing target, so no separate
  // check can go stale.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return;
  const DWORD err = ::GetLastError();
  ec = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS ? refusal(std::errc::file_exists) : last_win_error();
}

void create_dirs(const path& dir, unsigned mode, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return;
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) ec = refusal(std::errc::not_a_directory);
    return;
  }
  path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    create_dirs(parent, mode, ec);
    if (ec) return;
  }
  OwnerOnlyDescriptor sd;
  // Somebody else may create the folder after the first look, so an existing name is no failure
  // yet; the second look below tells a folder from a file.
  if (!::CreateDirectoryW(dir.c_str(), is_private_mode(mode) ? sd.attributes() : nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    ec = last_win_error();
    return;
  }
  const DWORD now = ::GetFileAttributesW(dir.c_str());
  if (now == INVALID_FILE_ATTRIBUTES || !(now & FILE_ATTRIBUTE_DIRECTORY)) ec = refusal(std::errc::not_a_directory);
}

NodeKind node_kind_nofollow(const path& p, std::error_code& ec) {
  ec.clear();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return NodeKind::Missing;
    ec = win_error(err);
    return NodeKind::Missing;
  }
  // Tested before the directory bit, because a junction or a folder link carries both.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return NodeKind::Symlink;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return NodeKind::Directory;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return NodeKind::Other;
  return NodeKind::Regular;
}

ReparseKind reparse_kind_nofollow(const path& p, std::error_code& ec) {
  if (node_kind_nofollow(p, ec) != NodeKind::Symlink || ec) return ReparseKind::None;
  // The tag says which kind; where it cannot be read (Wine shows some links only in their
  // folder's listing, and opens what they point to), the reparse point counts as a link.
  std::error_code open_ec;
  // A separate error code keeps a failed open from reaching the caller, who gets Link instead.
  FileHandle f = open_path(p, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, open_ec);
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (open_ec || !::GetFileInformationByHandleEx(h(f), FileAttributeTagInfo, &info, sizeof info) ||
      !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return ReparseKind::Link;
  return is_link_reparse_tag(info.ReparseTag) ? ReparseKind::Link : ReparseKind::Other;
}

// Only the private modes mean something here: they set the owner-only access list. Other
// modes leave the inherited list as it is.
void set_mode_nofollow(const path& p, unsigned mode, std::error_code& ec) {
  FileHandle f =
      open_path(p, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, ec);
  if (ec) return;
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return;
  // The check and the change use the same handle, so swapping the path in between cannot redirect
  // the change.
  if (k.reparse) {
    ec = refusal(std::errc::too_many_symbolic_link_levels);
    return;
  }
  if (is_private_mode(mode)) ec = restrict_handle_to_owner(h(f));
}

void close_folder_to_others(const path&, std::error_code& ec) { ec.clear(); }

void remove_file(const path& p, std::error_code& ec) {
  ec.clear();
  if (!::DeleteFileW(p.c_str())) ec = last_win_error();
}

}  // namespace qel::platform
