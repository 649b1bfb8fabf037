#pragma once
// Small operations the download engine calls at fixed points: file digest, the final
// move with its retries, free space, HTTP error text, the METRIC line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/file_helpers.hpp"
#include "platform/file_handle.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace qel {

// "message (os error N)"
std::string os_error_text(const std::error_code& ec);

// Same length and equal bytes after folding ASCII A-Z to a-z.
bool digest_text_equal(const std::string& a, const std::string& b);

// 64 lower-case hex digits of the file's SHA-256, or the failing open's / read's error text.
// Reads through one 1 MiB buffer; a link at the path, a FIFO, a device and a file of a pseudo
// file system (/proc, /sys) are refused, and so is a file that does not read as long as its
// size says (it is never read past that size and one byte).
Result<std::string> sha256_file(const std::filesystem::path& path);
// (The same for a file already open: core/file_helpers.hpp.)
inline constexpr std::string_view kNotRegularFileText = "不是普通文件，未读取";
inline constexpr std::string_view kSizeMismatchText = "文件大小与读取内容不符，未计算校验值";

// One move attempt; replaces an existing target in one step.
using MoveFn = std::function<std::error_code(const std::filesystem::path& from,
                                             const std::filesystem::path& to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
std::error_code system_move(const std::filesystem::path& from, const std::filesystem::path& to);

// True for the error kinds a brief retry may clear: access denied, file busy, lock conflict.
bool is_transient_move_error(const std::error_code& ec);

// At most five attempts with waits of 80, 160, 320 and 640 ms between them.
std::error_code rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                  const MoveFn& move = system_move, const SleepFn& sleep = {});

// rename_with_retry; the error as its text.
Status replace_file_blocking(const std::filesystem::path& from, const std::filesystem::path& to,
                             const MoveFn& move = system_move, const SleepFn& sleep = {});

// Free bytes available to this user on the path's volume; nothing when unknown.
std::optional<std::uint64_t> disk_free_bytes(const std::string& path);

// What went wrong with one HTTP transfer, as the HTTP layer classifies it.
struct HttpFailure {
  bool timeout = false;
  bool connect = false;
  bool body = false;
  bool decode = false;
  std::vector<std::string> causes;  // direct cause first
};
// "timeout={} connect={} body={} decode={} source={}"
std::string describe_http_error(const HttpFailure& failure);

// One METRIC line into download.log.
void write_download_metric(const std::string& name, std::uint16_t http, const std::string& outcome,
                           std::uint64_t received, std::uint64_t base, std::uint64_t total,
                           std::uint64_t ttfb_ms, std::uint64_t stream_ms, std::uint64_t total_ms);
std::string format_download_metric(const std::string& name, std::uint16_t http,
                                   const std::string& outcome, std::uint64_t received,
                                   std::uint64_t base, std::uint64_t total, std::uint64_t ttfb_ms,
                                   std::uint64_t stream_ms, std::uint64_t total_ms);

// Exactly 64 ASCII hex digits, either case.
bool is_hex_digest(std::string_view text);

// Shortest decimal that reads back as the same double, never with an exponent.
std::string format_decimal(double value);
// Nearest value with a fixed number of decimals.
std::string format_fixed(double value, int decimals);

}  // namespace qel
