#pragma once
// An opened folder, and the files below it reached from its descriptor without ever following
// a link: what was checked is what gets opened, renamed or removed, even when another local
// process swaps a name for a link in between. Links and special files (FIFOs, devices,
// sockets) are refused; names are single components.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_handle.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"

namespace qel::platform {

// Refusals are system error codes, as the kernel itself would give them: ELOOP for a link
// (where a file or a folder was wanted), EISDIR for a folder where a file was wanted, EINVAL
// for a FIFO, device or socket and for a name that is not one component, ENOTDIR for a file
// where a folder was wanted, EXDEV for ".." that would leave the opened folder.
inline bool is_link_refusal(const std::error_code& ec) { return ec == std::errc::too_many_symbolic_link_levels; }

enum class FileAccess {
  Read,       // an existing regular file, read-only
  ReadWrite,  // created (with the given mode) when missing, never truncated
  Rewrite,    // ReadWrite, then emptied once it is known to be a regular file
  CreateNew,  // a new file (with the given mode), read-write; an existing name fails (EEXIST)
  // Read, kept from changing while the handle is open: refused (EBUSY) while another holder
  // has it open for writing. Windows shares only reading; Linux takes a read lease, under
  // which a writer's open waits until the handle is closed (where leases are available).
  ReadNoWriters,
};

class FolderHandle {
 public:
  FolderHandle() = default;

  // Opens a folder by its path. Links inside that path are followed: the path itself is the
  // user's choice; everything below it is reached without links.
  static FolderHandle open(const std::filesystem::path& dir, std::error_code& ec);

  bool valid() const { return fd_.valid(); }
  NativeHandle fd() const { return fd_.fd(); }
  // Where the opened folder really is (links resolved); nothing when the system cannot say.
  std::optional<std::filesystem::path> final_path() const;

  // A folder below, one component at a time: "." is skipped, ".." goes back to the folder
  // opened before it but never above this one (EXDEV), a link fails.
  FolderHandle descend(const std::filesystem::path& relative, std::error_code& ec) const;

  // The names inside the folder, without "." and "..", in the system's order; at most
  // `max_names` of them. A failed read sets ec and keeps the names read before it.
  std::vector<std::string> entry_names(std::error_code& ec, std::size_t max_names = SIZE_MAX) const;

  // What the name is, links not followed: Missing without an error when it does not exist.
  NodeKind kind(std::string_view name, std::error_code& ec) const;
  // The name's own metadata, links not followed.
  FileStatus status(std::string_view name, std::error_code& ec) const;
  // The opened folder's own metadata.
  FileStatus own_status(std::error_code& ec) const { return status_of_handle(fd_, ec); }

  FileHandle open_file(std::string_view name, FileAccess access, std::error_code& ec,
                       unsigned create_mode = 0644) const;
  // Creates the folder `name` inside this one (an existing name fails with EEXIST).
  void make_folder(std::string_view name, unsigned mode, std::error_code& ec) const;
  // Removes the directory entry (a link is removed itself, never its target); folders fail.
  void remove_file(std::string_view name, std::error_code& ec) const;
  // Removes the folder `name` and everything below it, links removed as links and never
  // followed; a folder nested deeper than kRemoveTreeMaxDepth is left (ELOOP), and so is
  // whatever was not removed when an error stopped the walk.
  static constexpr int kRemoveTreeMaxDepth = 32;
  void remove_tree(std::string_view name, std::error_code& ec) const;
  // Renames inside this folder, replacing `to` in one step; neither name is followed.
  void rename(std::string_view from, std::string_view to, std::error_code& ec) const;

  // The folder `name` inside this one, not followed when it is a link (ELOOP), kept so that
  // work below it stays there: on Windows nobody can delete or move it while it is held.
  FolderHandle hold_folder(std::string_view name, std::error_code& ec) const;
  // Opens the file `name` for reading, to be checked and then deleted with delete_opened: a
  // link is refused (ELOOP), nothing is created, and a file another holder has open for
  // writing is refused (EBUSY).
  FileHandle open_for_deletion(std::string_view name, std::error_code& ec) const;
  // Deletes the file that open_for_deletion opened as `name`. Windows deletes through the
  // handle itself (the file goes when it is closed); Linux unlinks the name while it still
  // is that file.
  void delete_opened(std::string_view name, const FileHandle& file, std::error_code& ec) const;
  // Removes the folder `name` inside this one when it is empty.
  void remove_empty_folder(std::string_view name, std::error_code& ec) const;

 private:
  explicit FolderHandle(FileHandle fd) : fd_(std::move(fd)) {}
  FileHandle fd_;
};

// A single file name: non-empty, not "." or "..", without "/" or NUL; on Windows also none
// that windows_name_fault finds fault with (a device, a stream, a trailing dot or space).
bool is_single_name(std::string_view name);

}  // namespace qel::platform
