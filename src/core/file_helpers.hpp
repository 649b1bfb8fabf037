#pragma once
// Digests, file identity by handle, Unix-millisecond times and write-error sentences.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.hpp"
#include "platform/result.hpp"
#include "core/ascii.hpp"

namespace qel {

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// 64 lower-case hex digits of an open file's SHA-256, read from its start through a 1 MiB
// buffer (never the whole file in memory), or the failing read's error text.
Result<std::string> sha256_file(const platform::FileHandle& file);

// Incremental SHA-256 for data read in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // finishes; call once

 private:
  void* ctx_;
};

// Opens a file (a link at the path is not followed) and proves the open file is exactly the
// named one: a regular file with one link whose final path equals the requested path.
Result<platform::FileHandle> file_identity_by_handle(const std::filesystem::path& path, bool allow_delete);

// Windows final-path normalisation: leading "\\?\" runs removed, "\" to "/", full lower case.
std::string normalize_final_path(std::string_view text);
// Unicode default lower case of every character (invalid UTF-8 becomes U+FFFD).
std::string unicode_lower_case(std::string_view text);

struct FileBasicIdentity {
  std::uint64_t file_index = 0;  // inode
  std::uint64_t size = 0;
  std::uint64_t creation_time = 0;    // FILETIME scale (100 ns since 1601), 0 when unknown
  std::uint64_t last_write_time = 0;  // FILETIME scale
  std::int64_t change_time = 0;       // FILETIME scale, data or metadata change
  std::uint64_t volume_serial = 0;    // device number
  bool operator==(const FileBasicIdentity&) const = default;
};

// "无法确认模组文件身份" / "无法确认模组修改状态". Does not close the handle.
Result<FileBasicIdentity> file_basic_identity(const platform::FileHandle& file);

// Last-write time (links followed) in whole ms since the Unix epoch; -1 when unreadable or before 1970.
std::int64_t modified_unix_ms(const std::filesystem::path& path);
// Current time in whole ms since the Unix epoch; 0 before 1970.
std::uint64_t unix_time_ms();

// The sentence for a failed write or replace of a downloaded file.
std::string io_error_text(std::string_view error_text);
// The same sentence chosen by the error's kind; the text is shown when the kind has no sentence.
std::string io_error_text(const std::error_code& error, std::string_view error_text);

// Local wall-clock time "YYYY-MM-DD HH:MM:SS".
std::string local_timestamp();

}  // namespace qel
