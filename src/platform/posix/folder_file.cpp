/*
 * Opens a file along with its parent folder, and can later delete it by name provided the name
 * still leads to the opened inode. Holding the folder's descriptor keeps both steps in the same
 * directory even if its path changes meanwhile.
 */
#include "platform/folder_file.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel::platform {

FolderFile open_in_folder(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  FolderFile f;
  f.name = path.filename().string();
  // A path such as "a/b/" has an empty filename and is refused here.
  if (f.name.empty() || f.name == "." || f.name == "..") {
    ec = {EINVAL, std::system_category()};
    return f;
  }
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  int dir;
  do {
    dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) {
    ec = last_os_error();
    return f;
  }
  f.folder = FileHandle(dir);
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; O_NOFOLLOW makes a link
    // fail.
    fd = ::openat(dir, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_os_error();
    return f;
  }
  f.file = FileHandle(fd);
  return f;
}

void unlink_if_same(const FolderFile& f, std::error_code& ec) {
  ec.clear();
  struct stat open_st {
  }, named_st{};
  if (::fstat(f.file.fd(), &open_st) != 0 ||
      ::fstatat(f.folder.fd(), f.name.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = last_os_error();
    return;
  }
  // Inode numbers repeat across file systems, so the device must match too.
  if (open_st.st_dev != named_st.st_dev || open_st.st_ino != named_st.st_ino) {
    ec = {ESTALE, std::system_category()};
    return;
  }
  if (::unlinkat(f.folder.fd(), f.name.c_str(), 0) != 0) ec = last_os_error();
}

}  // namespace qel::platform
