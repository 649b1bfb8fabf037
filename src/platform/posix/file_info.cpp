/*
 * Opens files and reads or changes their status, mostly through an open handle, so that the file
 * checked is the file used. The statx queries meet in do_statx and from_statx, where 0 stands for
 * a mount id or birth time the kernel did not supply. open_read_nofollow and open_for_reading
 * share open_with, which refuses folders and does not follow a final link; open_following does
 * follow it. Failures come back in ec or as an empty optional.
 */
#include "platform/file_info.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace qel::platform {

namespace {

std::int64_t ns_of(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStatus from_statx(const struct statx& sx) {
  FileStatus s;
  // Major number in the upper 32 bits, minor in the lower: 8 and 1 give 0x800000001.
  s.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  s.inode = sx.stx_ino;
  s.mount_id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  s.permissions = sx.stx_mode & 07777;
  s.link_count = sx.stx_nlink;
  s.size = sx.stx_size;
  s.is_regular = S_ISREG(sx.stx_mode);
  s.is_directory = S_ISDIR(sx.stx_mode);
  s.is_symlink = S_ISLNK(sx.stx_mode);
  s.birth_ns = (sx.stx_mask & STATX_BTIME) ? ns_of(sx.stx_btime) : 0;
  s.modified_ns = ns_of(sx.stx_mtime);
  s.changed_ns = ns_of(sx.stx_ctime);
  return s;
}

FileStatus do_statx(int dirfd, const char* p, int flags, std::error_code& ec) {
  ec.clear();
  struct statx sx {};
  // A requested field may be missing although the call succeeds, which is why from_statx checks
  // stx_mask for the optional ones.
  if (::statx(dirfd, p, flags, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) != 0) {
    ec = last_os_error();
    return {};
  }
  return from_statx(sx);
}

// Opens without following a link at the path; folders are refused. `mode` receives the file type.
// The open never waits: a FIFO without a writer (or a device) would otherwise block it forever.
FileHandle open_with(const std::filesystem::path& p, int flags, std::error_code& ec, mode_t* mode = nullptr) {
  ec.clear();
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_os_error();
    return {};
  }
  FileHandle h(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_os_error();
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    ec = {EISDIR, std::system_category()};
    return {};
  }
  // O_NONBLOCK was only for the open, so regular files go back to ordinary reads. An O_PATH handle
  // does not let its flags be changed, and other file types stay non-blocking.
  if (S_ISREG(st.st_mode) && !(flags & O_PATH)) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  if (mode) *mode = st.st_mode;
  return h;
}

}  // namespace

FileStatus status_of_handle(const FileHandle& f, std::error_code& ec) {
  // The empty path with AT_EMPTY_PATH makes statx describe the handle itself.
  return do_statx(f.fd(), "", AT_EMPTY_PATH, ec);
}

void set_permissions(const FileHandle& f, unsigned permissions, std::error_code& ec) {
  ec.clear();
  if (::fchmod(f.fd(), static_cast<mode_t>(permissions & 07777)) != 0) ec = last_os_error();
}

void set_modified_time(const FileHandle& f, std::int64_t unix_ns, std::error_code& ec) {
  ec.clear();
  constexpr std::int64_t kBillion = 1000000000;
  // Division rounds toward zero, but the nanoseconds must lie in 0 to 999,999,999. A time of -1
  // first gives 0 seconds and -1, then -1 seconds and 999,999,999.
  std::int64_t seconds = unix_ns / kBillion, rest = unix_ns % kBillion;
  if (rest < 0) {
    rest += kBillion;
    --seconds;
  }
  // UTIME_OMIT leaves the access time as it is.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(rest)}};
  if (::futimens(f.fd(), times) != 0) ec = last_os_error();
}

bool on_pseudo_file_system(const FileHandle& f, std::error_code& ec) {
  ec.clear();
  struct statfs fs {};
  if (::fstatfs(f.fd(), &fs) != 0) {
    ec = last_os_error();
    return false;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      return true;
    default: return false;
  }
}

FileStatus status_of_path(const std::filesystem::path& p, std::error_code& ec) {
  return do_statx(AT_FDCWD, p.c_str(), 0, ec);
}

FileStatus status_at_nofollow(int dir_fd, const char* name, std::error_code& ec) {
  return do_statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, ec);
}

FileHandle open_read_nofollow(const std::filesystem::path& p, std::error_code& ec) {
  // A link at the path is opened itself (O_PATH), so the caller can see it is a link.
  mode_t mode = 0;
  // O_PATH with O_NOFOLLOW yields a handle on the link instead of failing. If a link takes the
  // path's place before the second open, that open fails, as O_RDONLY with O_NOFOLLOW does not
  // accept one.
  FileHandle probe = open_with(p, O_PATH, ec, &mode);
  if (ec) return {};
  if (S_ISLNK(mode)) return probe;
  return open_with(p, O_RDONLY, ec);
}

FileHandle open_for_reading(const std::filesystem::path& p, std::error_code& ec) { return open_with(p, O_RDONLY, ec); }

// Opens without O_NONBLOCK, so a FIFO at the path waits for a writer.
FileHandle open_following(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_os_error();
    return {};
  }
  FileHandle f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_os_error();
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    ec = {EISDIR, std::system_category()};
    return {};
  }
  return f;
}

std::optional<std::filesystem::path> final_path_of_handle(const FileHandle& f) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(f.fd()), ec);
  // A pipe or socket has a target such as "pipe:[123]" rather than a path, so a target that does
  // not start with a slash is turned down.
  if (ec || p.empty() || p.native()[0] != '/') return std::nullopt;
  return p;
}

std::filesystem::path resolved_path(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  if (p.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  return std::filesystem::canonical(p, ec);
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = resolved_path(p, ec);
  if (ec) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& p) {
  struct statvfs sv {};
  if (::statvfs(p.c_str(), &sv) != 0) return std::nullopt;
  // Counts the blocks open to ordinary users, without the reserve for root; 1,000 blocks of 4,096
  // bytes give 4,096,000.
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

}  // namespace qel::platform
