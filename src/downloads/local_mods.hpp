#pragma once
// The mod archives of the download folder: list them, hash them, delete some of them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel {

inline constexpr std::size_t kHashFilesMaxPaths = 64;
inline constexpr std::size_t kDeleteFilesMaxPaths = 200;

// ".zip" files (any letter case) of the folder and of its direct subfolders, each subfolder's
// entry {name, path:"", size:0} followed by its archives. Links and dot-names are skipped.
// Every failure gives fewer entries, never an error.
nlohmann::json list_local_mods(const std::string& dl_path);

// {path, sha256} for the first 64 paths in order; the first unreadable file fails the call
// with its error text.
Result<nlohmann::json> hash_files(const std::vector<std::string>& paths);

// Deletes regular files strictly inside the folder; the first 200 paths only. A path counts
// when it begins with the folder as configured or as it really is; the rest is walked from the
// opened folder without following links ("..", never above the folder). Deletes nothing when
// the folder is empty, relative, a filesystem root, the home folder or above it. Returns how
// many were deleted.
std::size_t delete_files(const std::string& folder, const std::vector<std::string>& paths,
                         const std::optional<std::filesystem::path>& home);

}  // namespace qel
