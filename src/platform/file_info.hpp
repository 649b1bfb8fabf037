#pragma once
// What an open file is: identity, link count, sizes and times, and the path it really has.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/file_handle.hpp"

namespace qel::platform {

struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The mount the file was reached through; 0 when the system does not say.
  std::uint64_t mount_id = 0;
  unsigned permissions = 0;  // the mode's permission bits (07777)
  std::uint64_t link_count = 0;
  std::uint64_t size = 0;
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;
  // Nanoseconds since the Unix epoch (negative before 1970); birth is 0 when unknown.
  std::int64_t birth_ns = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

FileStatus status_of_handle(const FileHandle& f, std::error_code& ec);

// Whether two statuses are of one file (the same identity on the same device).
inline bool same_file(const FileStatus& a, const FileStatus& b) { return a.device == b.device && a.inode == b.inode; }

// Whether two files lie on one mounted filesystem: the same device and, where the system tells,
// the same mount (a bind mount keeps the device). A mount point is where this changes.
inline bool same_mount(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && (a.mount_id == 0 || b.mount_id == 0 || a.mount_id == b.mount_id);
}

// Sets the permission bits of an open file.
void set_permissions(const FileHandle& f, unsigned permissions, std::error_code& ec);
// Sets the last-write time of a file open for writing (nanoseconds since the Unix epoch, as
// FileStatus::modified_ns gives them).
void set_modified_time(const FileHandle& f, std::int64_t unix_ns, std::error_code& ec);
// True when the open file lives on a file system the kernel makes up as it is read (procfs,
// sysfs, debugfs and the like): its sizes say nothing and some of its files never end.
bool on_pseudo_file_system(const FileHandle& f, std::error_code& ec);
// Follows links; ec set when the path cannot be examined.
FileStatus status_of_path(const std::filesystem::path& p, std::error_code& ec);
// The entry `name` of the open folder `dir_fd` itself, a link not followed.
FileStatus status_at_nofollow(NativeHandle dir_fd, const char* name, std::error_code& ec);

// Opens for reading without following a link at the last component (a link itself is
// opened as a link, O_PATH style: it can be examined but not read). Directories are refused;
// the open never blocks (FIFOs, devices), so callers check that what they got is a regular
// file before they read.
FileHandle open_read_nofollow(const std::filesystem::path& p, std::error_code& ec);
// Same, asking for a readable descriptor of a regular file (fails on a link).
FileHandle open_for_reading(const std::filesystem::path& p, std::error_code& ec);

// Opens a file for reading the ordinary way: links at the path are followed (a file the user
// named, reached however they reached it). Folders are refused.
FileHandle open_following(const std::filesystem::path& p, std::error_code& ec);

// The path the system has for an open file (/proc/self/fd/N).
std::optional<std::filesystem::path> final_path_of_handle(const FileHandle& f);
// Where a path really leads, every link on the way resolved: realpath here; on Windows the
// final path of the file or folder it opens, which also resolves junctions and symbolic
// links and spells names as the disk does. Nothing when the path leads nowhere; the second
// form says why. Compare it with final_path_of_handle, which spells paths the same way.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& p);
std::filesystem::path resolved_path(const std::filesystem::path& p, std::error_code& ec);

// Free bytes for an unprivileged user on the volume holding the path.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& p);

}  // namespace qel::platform
