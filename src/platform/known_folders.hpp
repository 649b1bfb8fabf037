#pragma once
// The Windows known folders, found the Linux way. Each returns nothing when the folder
// cannot be determined (the equivalent of a failing known-folder query). None creates anything.
#include <filesystem>
#include <optional>

#include "platform/env.hpp"

namespace qel::platform {

using std::filesystem::path;

// Roaming application data: $XDG_CONFIG_HOME (absolute) or ~/.config.
std::optional<path> roaming_app_data_dir(const EnvLookup& env = process_env());
// Local application data: $XDG_DATA_HOME (absolute) or ~/.local/share.
std::optional<path> local_app_data_dir(const EnvLookup& env = process_env());
// User profile: the home folder.
std::optional<path> profile_dir(const EnvLookup& env = process_env());
// Downloads/Desktop/Documents: XDG user dirs (user-dirs.dirs in the roaming folder), then ~/Downloads...
std::optional<path> downloads_dir(const EnvLookup& env = process_env());
std::optional<path> desktop_dir(const EnvLookup& env = process_env());
std::optional<path> documents_dir(const EnvLookup& env = process_env());
// Temporary folder: $TMPDIR (absolute) or /tmp. Never fails.
path temp_dir(const EnvLookup& env = process_env());
// Where the system's own programs are: the Windows system folder (GetSystemDirectoryW; nothing
// when it does not fit 32,767 UTF-16 units), /usr/bin elsewhere.
std::optional<path> system_programs_dir();

}  // namespace qel::platform
