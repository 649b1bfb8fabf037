#pragma once
// Reading small files that other programs leave behind, at bounded cost: the last path
// component is never followed as a link, opening never waits on a FIFO or device, and only a
// regular file with exactly one name is accepted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// A link, folder, special file or a file with several hard links fails (ELOOP, EISDIR,
// EINVAL, EMLINK); so does anything the system refuses.
std::optional<OpenedFile> open_single_regular_file(const std::filesystem::path& p, std::error_code& ec);

// At most `max` bytes from `offset` on (fewer at the end of the file).
std::optional<std::string> read_at(const FileHandle& f, std::uint64_t offset, std::size_t max,
                                   std::error_code& ec);

}  // namespace qel::platform
