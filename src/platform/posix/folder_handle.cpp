#include "platform/folder_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/posix/node_kind.hpp"

namespace qel::platform {

namespace {

std::error_code os_error(int err) { return {err, std::system_category()}; }

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileHandle open_subfolder(int dir_fd, const char* name, std::error_code& ec) {
  const int fd = open_retrying(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    // O_DIRECTORY answers a link with ENOTDIR: say which it was.
    struct stat st {};
    if (err == ENOTDIR) {
      const bool link = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ec = os_error(link ? ELOOP : ENOTDIR);
    } else {
      ec = os_error(err);
    }
    return {};
  }
  return FileHandle(fd);
}

// A read lease is refused (EAGAIN) while another open file description has the file open
// for writing. The lease-break notice goes out as SIGURG, whose default action is to ignore
// it (SIGIO's would end the process). Where leases are not available (another owner without
// CAP_LEASE, a file system without leases) the file is taken without one.
bool take_read_lease(int fd) {
  (void)::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return true;
  return errno != EAGAIN;
}

}  // namespace

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

FolderHandle FolderHandle::open(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) {
    ec = os_error(ENOENT);
    return {};
  }
  if (dir.native().find('\0') != std::string::npos) {
    ec = os_error(EINVAL);
    return {};
  }
  const int fd = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    ec = last_os_error();
    return {};
  }
  return FolderHandle(FileHandle(fd));
}

std::optional<std::filesystem::path> FolderHandle::final_path() const { return final_path_of_handle(fd_); }

FolderHandle FolderHandle::descend(const std::filesystem::path& relative, std::error_code& ec) const {
  ec.clear();
  if (relative.is_absolute()) {
    ec = os_error(EINVAL);
    return {};
  }
  // The folders opened on the way, so that ".." means the one we came from, not whatever a
  // link elsewhere would make of it.
  std::vector<FileHandle> trail;
  auto current = [&]() { return trail.empty() ? fd() : trail.back().fd(); };
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (trail.empty()) {
        ec = os_error(EXDEV);
        return {};
      }
      trail.pop_back();
      continue;
    }
    if (!is_single_name(name)) {
      ec = os_error(EINVAL);
      return {};
    }
    FileHandle next = open_subfolder(current(), name.c_str(), ec);
    if (ec) return {};
    trail.push_back(std::move(next));
  }
  if (!trail.empty()) return FolderHandle(std::move(trail.back()));
  const int copy = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    ec = last_os_error();
    return {};
  }
  return FolderHandle(FileHandle(copy));
}

std::vector<std::string> FolderHandle::entry_names(std::error_code& ec, std::size_t max_names) const {
  ec.clear();
  std::vector<std::string> names;
  // The listing reads through a descriptor of its own: closedir closes it, never ours.
  const int copy = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    ec = last_os_error();
    return names;
  }
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ec = last_os_error();
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (names.size() < max_names) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) ec = last_os_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

NodeKind FolderHandle::kind(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return NodeKind::Missing;
  }
  return node_kind_at(fd(), std::string(name).c_str(), ec);
}

FileStatus FolderHandle::status(std::string_view name, std::error_code& ec) const {
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return {};
  }
  return status_at_nofollow(fd(), std::string(name).c_str(), ec);
}

FileHandle FolderHandle::open_file(std::string_view name, FileAccess access, std::error_code& ec,
                                   unsigned create_mode) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return {};
  }
  const std::string leaf(name);
  if (access == FileAccess::CreateNew) {
    const int created =
        open_retrying(fd(), leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(create_mode));
    if (created < 0) ec = last_os_error();
    return created < 0 ? FileHandle() : FileHandle(created);
  }
  const bool read_only = access == FileAccess::Read || access == FileAccess::ReadNoWriters;
  const int flags = read_only ? O_RDONLY : O_RDWR;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // First pin the entry itself (O_PATH opens nothing: a FIFO does not block, a device is
    // not touched), look at what it is, then reopen exactly that inode for I/O.
    const int pinned = open_retrying(fd(), leaf.c_str(), O_PATH | O_NOFOLLOW);
    if (pinned < 0) {
      const int err = errno;
      if (err == ENOENT && !read_only) {
        // A new file: O_EXCL never follows or reuses anything; lost a race? look again.
        const int created =
            open_retrying(fd(), leaf.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(create_mode));
        if (created >= 0) return FileHandle(created);
        if (errno == EEXIST) continue;
        ec = last_os_error();
        return {};
      }
      ec = os_error(err);
      return {};
    }
    FileHandle pin(pinned);
    struct stat st {};
    if (::fstat(pin.fd(), &st) != 0) {
      ec = last_os_error();
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      ec = os_error(ELOOP);
      return {};
    }
    if (S_ISDIR(st.st_mode)) {
      ec = os_error(EISDIR);
      return {};
    }
    if (!S_ISREG(st.st_mode)) {
      ec = os_error(EINVAL);
      return {};
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(pin.fd());
    const int opened = open_retrying(AT_FDCWD, proc.c_str(), flags | O_NOCTTY);
    if (opened < 0) {
      ec = last_os_error();
      return {};
    }
    FileHandle file(opened);
    if (access == FileAccess::ReadNoWriters && !take_read_lease(file.fd())) {
      ec = os_error(EBUSY);
      return {};
    }
    if (access == FileAccess::Rewrite && ::ftruncate(file.fd(), 0) != 0) {
      ec = last_os_error();
      return {};
    }
    return file;
  }
  ec = os_error(EEXIST);
  return {};
}

void FolderHandle::remove_file(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return;
  }
  if (::unlinkat(fd(), std::string(name).c_str(), 0) != 0) ec = last_os_error();
}

void FolderHandle::make_folder(std::string_view name, unsigned mode, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return;
  }
  if (::mkdirat(fd(), std::string(name).c_str(), static_cast<mode_t>(mode)) != 0) ec = last_os_error();
}

void FolderHandle::rename(std::string_view from, std::string_view to, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(from) || !is_single_name(to)) {
    ec = os_error(EINVAL);
    return;
  }
  if (::renameat(fd(), std::string(from).c_str(), fd(), std::string(to).c_str()) != 0) {
    ec = last_os_error();
    return;
  }
  // Make the new entry durable; a failure here does not undo the rename.
  ::fsync(fd());
}

FolderHandle FolderHandle::hold_folder(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return {};
  }
  FileHandle f = open_subfolder(fd(), std::string(name).c_str(), ec);
  if (ec) return {};
  return FolderHandle(std::move(f));
}

FileHandle FolderHandle::open_for_deletion(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return {};
  }
  const int opened = open_retrying(fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (opened < 0) {
    ec = last_os_error();
    return {};
  }
  FileHandle file(opened);
  // The lease only asks whether a writer holds the file; it is let go at once, since a lease
  // held while someone opens the file would signal this process.
  if (::fcntl(file.fd(), F_SETLEASE, F_RDLCK) != 0) {
    if (errno == EAGAIN) {
      ec = os_error(EBUSY);
      return {};
    }
  } else {
    (void)::fcntl(file.fd(), F_SETLEASE, F_UNLCK);
  }
  return file;
}

void FolderHandle::delete_opened(std::string_view name, const FileHandle& file, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return;
  }
  const std::string leaf(name);
  struct stat named {
  }, opened{};
  if (::fstatat(fd(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(file.fd(), &opened) != 0) {
    ec = last_os_error();
    return;
  }
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    ec = os_error(ESTALE);  // the name now holds another file
    return;
  }
  if (::unlinkat(fd(), leaf.c_str(), 0) != 0) ec = last_os_error();
}

void FolderHandle::remove_empty_folder(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = os_error(EINVAL);
    return;
  }
  if (::unlinkat(fd(), std::string(name).c_str(), AT_REMOVEDIR) != 0) ec = last_os_error();
}

}  // namespace qel::platform
