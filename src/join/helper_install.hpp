#pragma once
// Puts the in-game join helper into the game's user folder: the owner marker, the directory
// identity, the loader, the extension and the progress strip. Only files this client owns
// are written, never through a link; a changed file keeps a time-stamped copy of the old one;
// nothing changes while the game runs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "game_directory/run_evidence.hpp"
#include "platform/result.hpp"

namespace qel::join {

struct HelperFile {
  std::string_view relative;  // below the game user folder
  std::string_view bytes;
};
// The loader, the extension and the overlay as built in, in the order they are written.
const std::vector<HelperFile>& helper_files();

struct HelperInstallEnv {
  std::shared_ptr<AccountState> account;
  std::function<Result<bool>()> game_process_running;
  std::function<std::uint64_t()> now_s;  // backup names; 0 before 1970
};

// What the installation answers while the game runs and the helper is missing or outdated:
// the player is to close the game first.
inline constexpr std::string_view kCloseGameToInstallText =
    "首次使用需要安装进服辅助模块，请先关闭游戏，再点击准备并启动";
inline constexpr std::string_view kCloseGameToUpdateText =
    "进服辅助模块需要更新，请先关闭游戏后准备一次；更新后支持已启动游戏直接进服";

// The game user folder (the mods folder's resolved parent) once its helper is current.
Result<std::filesystem::path> install_join_helper(const HelperInstallEnv& env, const StationAccount& captured,
                                                  const std::filesystem::path& mods_folder);

// True when written, false when the file already held exactly these bytes.
Result<bool> write_helper_file(const std::filesystem::path& target, std::string_view bytes, bool keep_backup,
                               std::uint64_t now_s);

// Creates the mods folder itself (its parent must exist); an existing one is a failure too.
Status ensure_mods_folder(const HelperInstallEnv& env, const StationAccount& captured,
                          const std::filesystem::path& mods_folder);

// Starts the launcher for a join: the launcher record's `launcherPath` must name an existing
// BeamMP-Launcher.exe (any letter case; "BeamMP-Launcher" on Linux too), and no cancel may be
// pending; `start` (start_launcher) gets the path, the working directory and the
// configuration's `launcherWorkingDirConfirmed`, and its answer is passed on unchanged.
struct LauncherStartCall {
  std::string launcher_path;
  std::string working_directory;
  bool confirmed = false;
  // Set when a launcher this call starts ends at once; the start does not wait to see that.
  std::shared_ptr<std::atomic<bool>> exited;
  // The Wine prefix holding the game's user folder, through which a running Windows launcher's
  // path is read.
  std::vector<std::filesystem::path> wine_prefixes;
};
Result<nlohmann::json> launch_launcher_for_join(
    const HelperInstallEnv& env, const StationAccount& captured, const nlohmann::json& launcher_record,
    const std::string& working_directory, const nlohmann::json& config, const std::atomic<bool>& cancel_requested,
    const std::function<Result<nlohmann::json>(const LauncherStartCall&)>& start);

}  // namespace qel::join
