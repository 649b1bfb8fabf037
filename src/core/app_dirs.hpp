#pragma once
// The data folder: every file of the client's own lives in it.
#include <filesystem>

#include "platform/env.hpp"

namespace qel {

inline constexpr const char* kDataFolderName = "QELDownloadStation";

// Roaming app data, else local app data, else <profile>/AppData/Roaming, else
// <temp>/qel-config-unavailable; joined with the data folder's name. Never fails, creates
// nothing, caches nothing.
std::filesystem::path app_data_dir();
std::filesystem::path app_data_dir(const platform::EnvLookup& env);

// True when `p` lies inside `dir` (compared component by component from the start).
bool path_is_inside(const std::filesystem::path& p, const std::filesystem::path& dir);

}  // namespace qel
