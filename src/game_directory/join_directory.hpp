#pragma once
// Which game user folder a one-click join may install its helper into: the running game's
// evidence or the launcher's configuration, else the folder a directory probe proved, checked
// against the configured offline mods folder. Removes a pending probe that expired or whose
// installation changed on the way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// How long a folder the running game proved stays proven once the join has told the player to
// close that game: time to close it and click again, as long as a join waits for its game.
inline constexpr std::uint64_t kKeptRunProofS = 600;

// The folder the running game proved to the gate, kept through the "close the game" step that
// proof led the join to: once the player has closed the game as told, nothing proves the folder
// any more, yet the next click must install there, not ask again or pick another one. In memory
// only; one folder of one installation, for kKeptRunProofS after that step.
class KeptRunProof {
 public:
  // The running game proved `root` (canonical) for the installation `fingerprint`; any earlier
  // proof ends, and this one is not kept yet.
  void proven(const path& root, const std::string& fingerprint);
  // The join told the player to close the game that proved `root`: kept from `now_s` on. Only
  // the proof just given counts, and only once (a repeated step does not extend it).
  void keep(const path& root, std::uint64_t now_s);
  // The kept folder, within its time and for that installation.
  std::optional<path> kept(const std::string& fingerprint, std::uint64_t now_s) const;
  void drop();

 private:
  struct Proof {
    path root;
    std::string fingerprint;
    std::optional<std::uint64_t> until;
  };
  mutable std::mutex mutex_;  // held only to copy or replace the proof
  std::optional<Proof> proof_;
};

struct JoinDirectoryEnv {
  std::filesystem::path data_dir;
  std::shared_ptr<AccountState> account;
  platform::EnvLookup lookup = platform::process_env();
  std::optional<KnownFolders> known_folders;  // the system's when absent
  platform::ProcessWalker walk = platform::walk_processes;
  std::function<std::uint64_t()> now_s;  // Unix seconds, 0 before 1970; the real clock when empty
  // Where the running game's proof is kept through the close step; none: not kept.
  std::shared_ptr<KeptRunProof> run_proof;
};

// One of four answers: a probe is pending, the folder needs a probe, the proven folder differs
// from the configured one, or {directory, source} with the settled mods folder. Of `config`
// only offlineModsPath, launcherPath and launcherWorkingDir are read. While the game is closed,
// a kept proof of the running game settles the folder before the launcher's configuration and
// a probe's proof do, unless the configured folder names another one (which drops it). Where the
// player's launcher lives in a Wine prefix whose game has no folder yet, the answer is the
// sentence telling them to open that game first, and no other folder stands in for it.
Result<nlohmann::json> check_join_directory(const JoinDirectoryEnv& env, const nlohmann::json& config);

}  // namespace qel::game_directory
