#pragma once
// Reading small files that other programs leave behind, at bounded cost: the last path
// component is never followed as a link, opening never waits on a FIFO or device, only a
// regular file is read, and never more than the caller's cap.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.hpp"
#include "platform/file_info.hpp"

namespace qel::platform {

struct OpenedFile {
  FileHandle handle;
  FileStatus status;  // of the open file
};

// Opens for reading; a link at the last component fails (ELOOP) and a FIFO or device never
// makes the open wait. The caller checks what it got.
FileHandle open_nofollow_nonblocking(const std::filesystem::path& p, std::error_code& ec);

// Opened as open_nofollow_nonblocking does; a folder fails (EISDIR), and so does any other
// file that is not a regular one (EINVAL).
std::optional<OpenedFile> open_regular_file(const std::filesystem::path& p, std::error_code& ec);

// open_regular_file, and a file with several hard links fails too (EMLINK).
std::optional<OpenedFile> open_single_regular_file(const std::filesystem::path& p, std::error_code& ec);

// At most `max` bytes from `offset` on (fewer at the end of the file).
std::optional<std::string> read_at(const FileHandle& f, std::uint64_t offset, std::size_t max, std::error_code& ec);

// The whole of an open file that holds at most `cap` bytes. `size` is what its status said:
// the read asks for that and one byte more, and reads on (up to one byte past the cap) when
// the file has grown, so a generous cap costs nothing for a small file. More than `cap`
// bytes, at the start or by the end, fails (EFBIG).
std::optional<std::string> read_whole_capped(const FileHandle& f, std::uint64_t size, std::size_t cap,
                                             std::error_code& ec);

// read_whole_capped for a file too large to hold twice: `piece` gets its bytes in order, at
// most `piece_bytes` at a time. True when the end was reached, or when `piece` answered false
// to end the read early (ec clear then); false with ec set as read_whole_capped sets it.
using FilePiece = std::function<bool(std::string_view bytes)>;
bool read_whole_capped_pieces(const FileHandle& f, std::uint64_t size, std::size_t cap, std::size_t piece_bytes,
                              const FilePiece& piece, std::error_code& ec);

// The whole file when it holds at most `cap` bytes: open_single_regular_file, then
// read_whole_capped.
std::optional<std::string> read_capped_file(const std::filesystem::path& p, std::size_t cap, std::error_code& ec);
// The same where any failure, a missing file included, means "nothing".
std::optional<std::string> read_capped_file(const std::filesystem::path& p, std::size_t cap);

struct FileStart {
  std::string bytes;  // at most the `max` asked for
  FileStatus status;  // of the open file
};
// The first `max` bytes of the file (all of a shorter one), opened by open_regular_file.
std::optional<FileStart> read_file_start(const std::filesystem::path& p, std::size_t max, std::error_code& ec);

}  // namespace qel::platform
