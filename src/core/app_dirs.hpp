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

// Gives this process a folder of its own to hold the data folder, in place of the application
// data folders, for app_data_dir(); an empty path gives the known folders back. Test processes
// running side by side each keep their own logs so: on Linux XDG_CONFIG_HOME does the same,
// while Windows' known folders are the user's, shared by every process.
void set_data_folder_parent(const std::filesystem::path& parent);

// True when `p` lies inside `dir` (compared component by component from the start).
bool path_is_inside(const std::filesystem::path& p, const std::filesystem::path& dir);

}  // namespace qel
