#pragma once
// The two logs of the data folder: "startup.log" and "download.log". One line per call,
// secrets redacted, one line of at most 8192 bytes (+ " [truncated]"), 1 MiB rotation to
// "<name>.old". Never fails towards the caller; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::uint64_t kLogRotateBytes = 1048576;
inline constexpr std::size_t kLogMessageMaxBytes = 8192;

// Writes into <app_data_dir>/logs. Names other than the two logs are ignored.
void write_log_line(std::string_view file_name, std::string_view message);

// Same, into an explicit log folder with a given timestamp and pid (tests); takes the same
// process-wide log lock.
void write_log_line_in(const std::filesystem::path& log_dir, std::string_view file_name, std::string_view message,
                       std::string_view timestamp, unsigned pid);

// The message as it is written: redacted, CR and LF each to one blank (a trailing line
// break added by the redaction dropped first), cut to 8192 bytes on a character boundary.
std::string prepare_log_message(std::string_view message);

}  // namespace qel
