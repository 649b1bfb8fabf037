#pragma once
// Starting the BeamMP launcher, unless it already runs, and remembering which launcher
// process this program started where (beammp-launch-proof-v1.json and an in-memory copy), so a
// later request can tell that launcher from one the user started some other way.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "join/launcher_config.hpp"
#include "join_account/key_cleanup.hpp"
#include "platform/child_process.hpp"
#include "platform/processes.hpp"
#include "platform/result.hpp"

namespace qel::join {

inline constexpr std::string_view kLaunchProofFileName = "beammp-launch-proof-v1.json";
inline constexpr std::size_t kLaunchProofMaxBytes = 16384;
inline constexpr std::string_view kOtherLauncherText = "另一个位置的 BeamMP 启动器正在运行，请先关闭它，再启动所选实例";

struct LaunchProof {
  std::uint32_t schema = 1;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;  // process creation, 100 ns units since 1601 (FILETIME scale)
  std::string exe;
  std::string cwd;
};

// Compact, fields in the order schema, pid, created, exe, cwd; fails when a path is not UTF-8.
Result<std::string> write_launch_proof(const LaunchProof& proof);
// Nothing unless the file is one plain file of at most 16,384 bytes holding exactly one
// object with each of the five keys once (others skipped), schema 1, created not 0 and
// absolute paths.
std::optional<LaunchProof> read_launch_proof(const std::filesystem::path& file);
// Paths compared component by component (separator kind and a trailing one do not matter).
bool launch_proofs_equal(const LaunchProof& a, const LaunchProof& b);

// Creation time of a process on the FILETIME scale:
// (boot time + start ticks / ticks per second) * 10^7 + 116,444,736,000,000,000.
Result<std::uint64_t> process_start_time(int pid, const platform::ProcessWalker& walk);

// The proof of the last launcher this process started and recorded (never cleared).
class LaunchRecord {
 public:
  std::optional<LaunchProof> get() const {
    std::lock_guard lock(mutex_);
    return proof_;
  }
  void set(LaunchProof proof) {
    std::lock_guard lock(mutex_);
    proof_ = std::move(proof);
  }

 private:
  mutable std::mutex mutex_;  // held only to copy or replace the proof
  std::optional<LaunchProof> proof_;
};

// What the launcher prints (it is a console program that says there what is wrong), kept in
// the data folder's logs on Linux, each start replacing the last. On Windows it shows its own
// console, where the player reads it.
inline constexpr std::string_view kLauncherLogName = "beammp-launcher.log";

struct LauncherStartEnv {
  std::filesystem::path data_dir;
  platform::ProcessWalker walk = platform::walk_processes;
  // Program, working folder, where its output goes.
  std::function<Result<platform::StartedProgram>(const std::filesystem::path&, const std::filesystem::path&,
                                                 const platform::ProgramOutput&)>
      start_program;
  LaunchRecord* record = nullptr;
  // A launcher that ends this soon after its start never reached the game (it says why in
  // its log; a launcher in its own console is not watched).
  std::chrono::milliseconds early_exit_window{1000};
  // Where that watch runs. Empty: the start waits for it and fails when the launcher ended.
  // Set: the start answers at once and the watch, run through it, calls `early_exit` when the
  // launcher ended within the window (a join must not wait on it).
  std::function<void(std::function<void()>)> spawn_watch;
  std::function<void()> early_exit;
  // The Wine prefixes through which a running Windows launcher's path is read (the game's first).
  std::vector<std::filesystem::path> wine_prefixes;
  // The caller's player opens the game through the launcher afterwards (the directory probe):
  // the configured launcher already running without the game is then what it needs, not a
  // launcher started with --no-launch.
  bool game_opened_afterwards = false;
  // The account record beside which the key file renewed before a start keeps its clean-up
  // registration (none found here: nothing to keep).
  KeyCleanupEnv key_cleanup;
};

// A Windows launcher cannot be started here: the player runs it under Wine beside the game, or
// the Linux launcher instead.
inline constexpr std::string_view kWindowsLauncherText =
    "所选的是 Windows 版 BeamMP 启动器，下载站不能在 Linux 上直接打开它：请在运行游戏的 Proton、Lutris 或 Bottles "
    "中（与游戏同一个 Wine 前缀）打开它后再点一键进服，或在设置中改选 Linux 版 BeamMP-Launcher";

inline constexpr std::string_view kWorkingDirNotPrivateText =
    "无法限制启动器工作目录的访问，请选择当前用户可管理的目录";
inline constexpr std::string_view kLauncherExitedText =
    "BeamMP 启动器启动后立即退出，未能打开游戏；请查看诊断包中的启动器日志";

// {alreadyRunning, workingDirectory, workingDirectoryVerified} or a sentence.
Result<nlohmann::json> launcher_running_answer(const std::string& working_directory, bool verified, bool game_running);
Result<nlohmann::json> start_launcher(const LauncherStartEnv& env, const std::string& launcher_path,
                                      const std::string& working_directory, bool confirmed);
// The guide page's start: the launcher read_launcher_config settles, confirmed as
// config.json's launcherWorkingDirConfirmed says.
Result<nlohmann::json> guide_launch_beammp(const LauncherConfigEnv& config, const LauncherStartEnv& env);

}  // namespace qel::join
