#pragma once
// The SHA-256 of a downloaded file and the digest texts it is compared with.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_helpers.hpp"
#include "platform/file_handle.hpp"
#include "platform/result.hpp"

namespace qel {

// Same length and equal bytes after folding ASCII A-Z to a-z.
bool digest_text_equal(const std::string& a, const std::string& b);

// Exactly 64 ASCII hex digits, either case.
bool is_hex_digest(std::string_view text);

// 64 lower-case hex digits of the file's SHA-256, or the failing open's / read's error text.
// Reads through one 1 MiB buffer; a link at the path, a FIFO, a device and a file of a pseudo
// file system (/proc, /sys) are refused, and so is a file that does not read as long as its
// size says (it is never read past that size and one byte).
Result<std::string> sha256_file(const std::filesystem::path& path);
// (The same for a file already open: core/file_helpers.hpp.)

// Feeds the first `length` bytes of an open file to `digest` (the part a resumed download
// already holds), without moving the handle's position; the failing read's error text, or
// kSizeMismatchText when the file ends before.
Status sha256_update_from_file(Sha256& digest, const platform::FileHandle& file, std::uint64_t length);
inline constexpr std::string_view kNotRegularFileText = "不是普通文件，未读取";
inline constexpr std::string_view kSizeMismatchText = "文件大小与读取内容不符，未计算校验值";

}  // namespace qel
