#pragma once
// Small reads of files that another program or an earlier run left: capped before anything
// is parsed, without following a link at the file itself, regular files only (a FIFO or a
// device is never waited on). Their JSON goes through the depth-limited reader.
#include <cstddef>
#include <filesystem>
#include <string>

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

}  // namespace qel
