#pragma once
// Which game user folder is in use: the one the configuration names, else the one the
// evidence of the running game settles on. Keeps no state.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "game_directory/candidates.hpp"
#include "game_directory/environment.hpp"
#include "game_directory/mods_folders.hpp"
#include "platform/env.hpp"
#include "platform/processes.hpp"
#include "platform/result.hpp"

namespace qel::join {

inline constexpr std::string_view kNoUserFolderText = "未找到游戏用户目录，请在设置中选择线下模组目录";

struct CurrentUserFolder {
  std::filesystem::path mods_folder;  // the settled user folder joined with "mods", not checked
  std::string source_label;
  bool operator==(const CurrentUserFolder&) const = default;
};

// The game-folder detection without any configured folder; an empty scan when it fails. Of
// `cfg` only offlineModsPath and launcherPath are read, and only to tell which of several
// installations the player uses: offlineModsPath as their answer (the settings page stores it
// there), launcherPath as their launcher.
game_directory::UserFolderScan current_user_folder_scan(
    const nlohmann::json& cfg, const platform::EnvLookup& env = platform::process_env(),
    const platform::ProcessWalker& walk = platform::walk_processes,
    const std::optional<game_directory::KnownFolders>& known_folders = std::nullopt);
// The folder that scan settles on, labelled by the first candidate equal to it.
std::optional<CurrentUserFolder> settled_user_folder(const game_directory::UserFolderScan& scan);

// What the pages are shown as the folder in use: that scan of `cfg` and the folder it settles on.
game_directory::DetectedFolders detected_folders(
    const nlohmann::json& cfg, const platform::EnvLookup& env = platform::process_env(),
    const platform::ProcessWalker& walk = platform::walk_processes,
    const std::optional<game_directory::KnownFolders>& known_folders = std::nullopt);

// The folder the game-folder detection settles on without any configured folder; nothing when
// the detection fails or cannot settle on one. The system's known folders unless given.
std::optional<CurrentUserFolder> current_game_user_folder(
    const platform::EnvLookup& env = platform::process_env(),
    const platform::ProcessWalker& walk = platform::walk_processes,
    const std::optional<game_directory::KnownFolders>& known_folders = std::nullopt);

// The checked mods folder of `cfg`'s non-empty offlineModsPath, else of the folder in use.
Result<std::filesystem::path> resolve_game_user_folder(
    const nlohmann::json& cfg, const platform::EnvLookup& env = platform::process_env(),
    const platform::ProcessWalker& walk = platform::walk_processes,
    const std::optional<game_directory::KnownFolders>& known_folders = std::nullopt);

}  // namespace qel::join
