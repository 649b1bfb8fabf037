/*
 * Opens lock files and takes advisory locks on them without waiting, using open-file-description
 * locks, which belong to the open description and not to the process. One function write-locks the
 * whole file, the other a single far-off byte, shared or exclusive. The whole-file range includes
 * that byte, so the two conflict when taken through separate opens of one file.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace qel::platform {

FileHandle open_lock_file(const FolderHandle& folder, std::string_view name, std::error_code& ec) {
  return folder.open_file(name, FileAccess::ReadWrite, ec, 0600);
}

FileHandle open_lock_file(const std::filesystem::path& path, std::error_code& ec) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  FolderHandle folder = FolderHandle::open(parent, ec);
  if (ec) return {};
  return open_lock_file(folder, path.filename().string(), ec);
}

TryLockOutcome try_lock_whole_file(const FileHandle& file, std::error_code& ec) {
  ec.clear();
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of any possible file
  fl.l_pid = 0;  // required for open-file-description locks
  if (::fcntl(file.fd(), F_OFD_SETLK, &fl) == 0) return TryLockOutcome::Locked;
  // A conflicting lock may be reported as either EAGAIN or EACCES; neither is a failure, so ec
  // stays clear.
  int err = errno;
  if (err == EAGAIN || err == EACCES) return TryLockOutcome::HeldByOther;
  ec = {err, std::system_category()};
  return TryLockOutcome::Failed;
}

TryLockOutcome try_mark_owner(const FileHandle& file, bool exclusive, std::error_code& ec) {
  ec.clear();
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  // Byte 2^62 lies far past real data; a lock may cover bytes beyond the end of the file.
  fl.l_start = off_t{1} << 62;
  fl.l_len = 1;
  fl.l_pid = 0;
  if (::fcntl(file.fd(), F_OFD_SETLK, &fl) == 0) return TryLockOutcome::Locked;
  const int err = errno;
  if (err == EAGAIN || err == EACCES) return TryLockOutcome::HeldByOther;
  ec = {err, std::system_category()};
  return TryLockOutcome::Failed;
}

}  // namespace qel::platform
