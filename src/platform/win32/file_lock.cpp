/*
 * Opens lock files and takes non-blocking locks on them. A lock file is opened relative to its
 * folder handle, and the path overload splits the path to get there. Both lock attempts return at
 * once and tell a lock held elsewhere from a real failure, for which alone ec is set.
 */
#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/utf8_path.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::platform {

FileHandle open_lock_file(const FolderHandle& folder, std::string_view name, std::error_code& ec) {
  return folder.open_file(name, FileAccess::ReadWrite, ec, 0600);
}

FileHandle open_lock_file(const std::filesystem::path& path, std::error_code& ec) {
  // A bare name such as "x.lock" has no parent, so the current folder is used.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  FolderHandle folder = FolderHandle::open(parent, ec);
  if (ec) return {};
  return open_lock_file(folder, utf8_text(path.filename()), ec);
}

// LockFileEx locks belong to the handle: a second open in this process conflicts too, and
// the system drops the lock when the handle is closed or the process ends.
TryLockOutcome try_lock_whole_file(const FileHandle& file, std::error_code& ec) {
  ec.clear();
  OVERLAPPED ov{};
  // The range starts at 0 and spans 2^64 - 1 bytes, so it also covers the byte that try_mark_owner
  // locks.
  if (::LockFileEx(win32::h(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov))
    return TryLockOutcome::Locked;
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION || err == ERROR_IO_PENDING)
    return TryLockOutcome::HeldByOther;
  ec = win32::win_error(err);
  return TryLockOutcome::Failed;
}

TryLockOutcome try_mark_owner(const FileHandle& file, bool exclusive, std::error_code& ec) {
  ec.clear();
  OVERLAPPED ov{};
  ov.OffsetHigh = 0x40000000;  // 2^62
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  // Locks a single byte, which need not exist in the file. Shared marks can coexist, while an
  // exclusive one conflicts with any mark held through another handle.
  if (::LockFileEx(win32::h(file), flags, 0, 1, 0, &ov)) return TryLockOutcome::Locked;
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION || err == ERROR_IO_PENDING)
    return TryLockOutcome::HeldByOther;
  ec = win32::win_error(err);
  return TryLockOutcome::Failed;
}

}  // namespace qel::platform
