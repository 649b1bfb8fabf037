#pragma once
// Small reads of files that another program or an earlier run left: capped before anything
// is parsed, without following a link at the file itself, regular files only (a FIFO or a
// device is never waited on), and JSON parsed with a depth limit.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/file_handle.hpp"
#include "platform/file_info.hpp"

namespace qel {

enum class SmallReadOutcome { kOk, kMissing, kFailed };

struct SmallRead {
  SmallReadOutcome outcome = SmallReadOutcome::kFailed;
  std::string bytes;             // at most the cap given
  platform::FileStatus status;   // of the opened file
  bool ok() const { return outcome == SmallReadOutcome::kOk; }
};

// Reads at most `cap` bytes of the regular file at `path`. A link at the path, a folder or a
// special file is kFailed; a missing file kMissing.
SmallRead read_small_file(const std::filesystem::path& path, std::size_t cap);
// Reads at most `cap` bytes from the start of an open file.
std::optional<std::string> read_small_handle(const platform::FileHandle& file, std::size_t cap);

inline constexpr int kOutsideJsonMaxDepth = 64;
// The JSON value of `text`, or nothing when it is not JSON or nests deeper than the limit.
std::optional<nlohmann::json> parse_outside_json(std::string_view text, int max_depth = kOutsideJsonMaxDepth);

}  // namespace qel
