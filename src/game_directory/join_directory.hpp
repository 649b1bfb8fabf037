#pragma once
// Which game user folder a one-click join may install its helper into: the running game's
// evidence or the launcher's configuration, else the folder a directory probe proved, checked
// against the configured offline mods folder. Removes a pending probe that expired or whose
// installation changed on the way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "game_directory/environment.hpp"
#include "platform/env.hpp"
#include "platform/processes.hpp"
#include "platform/result.hpp"

namespace qel::game_directory {

inline constexpr const char* kProbePendingMessage = "已有一个目录探针，继续等待或点击取消；不会新增探针。";
inline constexpr const char* kOtherAccountProbeText = "另一个下载站账号的目录验证尚未结束；请先取消原验证或等待到期。";
inline constexpr const char* kSelectionRequiredMessage =
    "已确认的实际游戏目录与设置中的线下目录不同。请确认切换后再安装进服辅助组件。";

struct JoinDirectoryEnv {
  std::filesystem::path data_dir;
  std::shared_ptr<AccountState> account;
  platform::EnvLookup lookup = platform::process_env();
  std::optional<KnownFolders> known_folders;  // the system's when absent
  platform::ProcessWalker walk = platform::walk_processes;
  std::function<std::uint64_t()> now_s;  // Unix seconds, 0 before 1970; the real clock when empty
};

// One of four answers: a probe is pending, the folder needs a probe, the proven folder differs
// from the configured one, or {directory, source} with the settled mods folder. Of `config`
// only offlineModsPath, launcherPath and launcherWorkingDir are read.
Result<nlohmann::json> check_join_directory(const JoinDirectoryEnv& env, const nlohmann::json& config);

}  // namespace qel::game_directory
