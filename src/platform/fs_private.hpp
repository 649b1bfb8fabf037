#pragma once
// Building blocks of an atomic private save: a new file that cannot exist before, full
// writes, a flush to disk, a replacing rename, and owner-only modes. Links are never followed.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/file_handle.hpp"

namespace qel::platform {

using std::filesystem::path;

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Creates the file with at most `mode` (the umask may take more away); fails when the name
// exists (also as a dangling link). Never follows links.
FileHandle create_new_file(const path& p, unsigned mode, std::error_code& ec);
// Writes every byte (retrying short writes and interruptions).
void write_all(const FileHandle& f, std::string_view bytes, std::error_code& ec);
// Flushes the file's data and metadata to the device.
void flush_to_disk(const FileHandle& f, std::error_code& ec);
// Starts writing a range already written to the device and returns without waiting, so a
// later flush_to_disk of a large file finds most of it there. A hint only: it never fails
// (Windows: nothing to do, its flush is the only way).
void start_writeback(const FileHandle& f, std::uint64_t offset, std::uint64_t length);

// Sets the length of a file open for writing: cut, or extended with zero bytes.
void resize_file(const FileHandle& f, std::uint64_t size, std::error_code& ec);

// A second handle on the same open file; the two share one position.
FileHandle duplicate_handle(const FileHandle& f, std::error_code& ec);

// Moves the position that the next read or write of the handle starts at.
void seek_to(const FileHandle& f, std::uint64_t offset, std::error_code& ec);
// Renames over an existing target; the target's directory entry is flushed afterwards.
void rename_replace(const path& from, const path& to, std::error_code& ec);
// Renames only when nothing has the target name (a file, folder or link there stays as it
// is: the error is then std::errc::file_exists).
void rename_no_replace(const path& from, const path& to, std::error_code& ec);
// Creates the folder and its missing parents; new folders get the given mode.
void create_dirs(const path& dir, unsigned mode, std::error_code& ec);

enum class NodeKind { Missing, Regular, Directory, Symlink, Other };
// Looks at the path itself, links not followed. Missing when it does not exist; ec set
// when it exists but cannot be examined.
NodeKind node_kind_nofollow(const path& p, std::error_code& ec);

// What a reparse point at the path itself is: a link (Windows: a name-surrogate reparse point,
// a symbolic link or junction; elsewhere any symbolic link) or some other kind (Windows only:
// a cloud placeholder, a deduplicated file, ...). None when the path is no reparse point or
// does not exist; ec set when it exists but cannot be examined.
enum class ReparseKind { None, Link, Other };
ReparseKind reparse_kind_nofollow(const path& p, std::error_code& ec);

// Sets the mode of an existing file or folder without following a link at the path.
void set_mode_nofollow(const path& p, unsigned mode, std::error_code& ec);

// Takes every access of other users away from a folder (its owner's access stays as it is), so
// that no file another program later creates in it, whatever mode that program asks for, can
// be reached by them, not even for a moment. A link at the path is refused. Windows: nothing
// changes; a new file there takes the access list its folder hands down.
void close_folder_to_others(const path& dir, std::error_code& ec);

// Removes a file; a failure is reported but harmless to ignore.
void remove_file(const path& p, std::error_code& ec);

}  // namespace qel::platform
