#pragma once
// One log file copied into a diagnostics package: opened safely, at most about 1 MiB kept
// (the whole file, or its head and tail around a marker), decoded to UTF-8, cleared of chat
// and login lines and secrets. Failures become the record's `error`; nothing is thrown.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel {

inline constexpr std::size_t kLogCopyWholeBytes = 1048576;
inline constexpr std::size_t kLogCopyHeadBytes = 262144;
inline constexpr std::size_t kLogCopyTailBytes = 786432;
inline constexpr std::size_t kLogCopyCleanTailBytes = 786368;
inline constexpr std::string_view kOmissionMarker = "\n[...middle omitted...]\n";
inline constexpr std::string_view kLogBoundaryText = "日志编码边界无效";

// The head up to its last LF, the marker, the tail after its first LF (only 0x0A counts).
std::string join_log_head_tail(std::string_view head, std::string_view tail);

// UTF-8 as it is when valid (a mark kept); else by the leading bytes: EF BB BF UTF-8,
// FF FE UTF-16LE, FE FF UTF-16BE (marks dropped), anything else GBK.
std::string decode_log_bytes(std::string_view bytes);

// {file, result: {copiedBytes, modifiedAt, originalBytes, truncated}} or {error, file}.
nlohmann::json copy_log_for_package(const std::filesystem::path& directory, std::string_view file_name,
                                    const std::filesystem::path& destination);

}  // namespace qel
