/*
 * Wraps the system calls for creating, writing, flushing, renaming and removing files, and for
 * changing modes without following a final link. Each function that takes an error code clears it
 * before its work, so an old error never lingers. To replace a file durably, a caller writes a new
 * one, calls flush_to_disk and then rename_replace, in that order.
 */
#include "platform/fs_private.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

#include "platform/os_error.hpp"
#include "platform/posix/node_kind.hpp"

namespace qel::platform {

FileHandle create_new_file(const path& p, unsigned mode, std::error_code& ec) {
  ec.clear();
  int fd;
  do {
    // O_EXCL makes any existing name fail with EEXIST, even a dangling link. The umask still
    // narrows the mode.
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_os_error();
    return {};
  }
  return FileHandle(fd);
}

// One write may take only part of the bytes: of 10, a first call taking 4 leaves p advanced by 4
// and 6 to go. On an error, the part already written stays in the file.
void write_all(const FileHandle& f, std::string_view bytes, std::error_code& ec) {
  ec.clear();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_os_error();
      return;
    }
    // Without this exit, a write that makes no progress would repeat forever.
    if (n == 0) {
      ec = {EIO, std::system_category()};
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void flush_to_disk(const FileHandle& f, std::error_code& ec) {
  ec.clear();
  if (::fsync(f.fd()) != 0) ec = last_os_error();
}

// Only starts the write-out of dirty pages and ignores the result, so it promises no durability;
// that takes flush_to_disk. A length of 0 reaches to the end of the file.
void start_writeback(const FileHandle& f, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(f.fd(), static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Growing the file adds bytes that read as zero; the file offset does not move.
void resize_file(const FileHandle& f, std::uint64_t size, std::error_code& ec) {
  ec.clear();
  int rc;
  do {
    rc = ::ftruncate(f.fd(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) ec = last_os_error();
}

// The copy shares the open file description with the original, so a seek_to through one handle
// moves the offset of both.
FileHandle duplicate_handle(const FileHandle& f, std::error_code& ec) {
  ec.clear();
  const int fd = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) ec = last_os_error();
  return fd < 0 ? FileHandle() : FileHandle(fd);
}

void seek_to(const FileHandle& f, std::uint64_t offset, std::error_code& ec) {
  ec.clear();
  if (::lseek(f.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) ec = last_os_error();
}

void rename_replace(const path& from, const path& to, std::error_code& ec) {
  ec.clear();
  if (::rename(from.c_str(), to.c_str()) != 0) {
    ec = last_os_error();
    return;
  }
  // Make the new directory entry durable; a failure here does not undo the rename.
  path dir = to.parent_path();
  // A bare name such as "x.txt" has no parent path; its entry lives in the current folder.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void rename_no_replace(const path& from, const path& to, std::error_code& ec) {
  ec.clear();
  // The kernel checks the target and renames in one step. EINVAL or ENOSYS leads to the fallback
  // below; any other error, EEXIST among them, is final.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) {
    ec = last_os_error();
    return;
  }
  // A file system that cannot refuse an existing target in the rename itself: looked at first.
  struct stat st {};
  // lstat does not follow links, so a dangling link at the target counts as existing.
  if (::lstat(to.c_str(), &st) == 0) {
    ec = {EEXIST, std::system_category()};
    return;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) ec = last_os_error();
}

// Works from the deepest folder upwards until one exists, then creates on the way back. For
// "a/b/c" with only "a" present, it makes "a/b" and then "a/b/c". stat follows links, so a link to
// a folder is accepted as that folder.
void create_dirs(const path& dir, unsigned mode, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) ec = {ENOTDIR, std::system_category()};
    return;
  }
  path parent = dir.parent_path();
  // The parent of "/" is "/" itself and that of "a" is empty; both end the recursion.
  if (!parent.empty() && parent != dir) {
    create_dirs(parent, mode, ec);
    if (ec) return;
  }
  // Another process may create the folder after the first stat, so EEXIST is tolerated; the stat
  // below then confirms that it is a folder.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    ec = last_os_error();
    return;
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ec = {ENOTDIR, std::system_category()};
}

NodeKind node_kind_at(int dir_fd, const char* name, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Missing with a clear ec means the name is absent; Missing with ec set means the lookup
    // failed. Callers must check ec to tell them apart.
    if (errno == ENOENT) return NodeKind::Missing;
    ec = last_os_error();
    return NodeKind::Missing;
  }
  if (S_ISLNK(st.st_mode)) return NodeKind::Symlink;
  if (S_ISREG(st.st_mode)) return NodeKind::Regular;
  if (S_ISDIR(st.st_mode)) return NodeKind::Directory;
  return NodeKind::Other;
}

NodeKind node_kind_nofollow(const path& p, std::error_code& ec) { return node_kind_at(AT_FDCWD, p.c_str(), ec); }

ReparseKind reparse_kind_nofollow(const path& p, std::error_code& ec) {
  return node_kind_nofollow(p, ec) == NodeKind::Symlink ? ReparseKind::Link : ReparseKind::None;
}

namespace {

// Changes the mode of the object at `p` itself to what `mode_for` makes of its status; nothing
// when that is none. O_PATH|O_NOFOLLOW pins the object itself; chmod through /proc then never
// reaches a link target.
void change_mode_nofollow(const path& p, int open_flags,
                          const std::function<std::optional<mode_t>(const struct stat&)>& mode_for,
                          std::error_code& ec) {
  ec.clear();
  int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | open_flags);
  if (fd < 0) {
    ec = last_os_error();
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_os_error();
  } else if (S_ISLNK(st.st_mode)) {
    ec = {ELOOP, std::system_category()};
  } else if (const std::optional<mode_t> mode = mode_for(st)) {
    // fchmod refuses an O_PATH descriptor, so the change goes through its /proc entry, which needs
    // /proc mounted.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(proc.c_str(), *mode) != 0) ec = last_os_error();
  }
  ::close(fd);
}

}  // namespace

void set_mode_nofollow(const path& p, unsigned mode, std::error_code& ec) {
  change_mode_nofollow(
      p, 0, [mode](const struct stat&) { return std::optional<mode_t>(mode); }, ec);
}

void close_folder_to_others(const path& dir, std::error_code& ec) {
  // Only a change needs the right to make it: a folder of another owner already closed is fine.
  change_mode_nofollow(
      dir, O_DIRECTORY,
      [](const struct stat& st) {
        // Mode 0755 has 055 set for others and becomes 0700; 0500 has nothing to remove and is
        // left alone. A change also drops the setgid and sticky bits.
        return (st.st_mode & 077) != 0 ? std::optional<mode_t>(st.st_mode & 0700) : std::nullopt;
      },
      ec);
}

void remove_file(const path& p, std::error_code& ec) {
  ec.clear();
  if (::unlink(p.c_str()) != 0) ec = last_os_error();
}

}  // namespace qel::platform
