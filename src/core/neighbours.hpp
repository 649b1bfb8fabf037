#pragma once
// What the core calls in the other subsystems (game directory, join, BeamMP account,
// assistant, local operations, desktop shell). Each is a small interface; the real
// implementations arrive with their subsystems and are plugged into `Neighbours` at
// start-up. Until then `Neighbours::unbuilt()` supplies harmless stand-ins.
//
// Lock rule for every implementation: these are called while the configuration lock is
// held (set_config, the account switch inside api_request), so none may take it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel {

// Game directory detection and verification.
class GameDirectoryService {
 public:
  virtual ~GameDirectoryService() = default;
  // Cancels this process's directory probe (and through it a join in progress).
  // Never fails towards the caller.
  virtual void cancel_own_directory_probe() = 0;
  // The same with `after_generation_moved` run between moving the probe generation and
  // removing the probe: the join's cancel goes there, so a probe start under way has already
  // seen the generation move when the join stops.
  virtual void cancel_own_directory_probe_with(const std::function<void()>& after_generation_moved) {
    if (after_generation_moved) after_generation_moved();
    cancel_own_directory_probe();
  }
};

struct LauncherPaths {
  std::filesystem::path launcher;
  std::filesystem::path working_dir;
};

// Server join: the path checks that set_config runs before saving.
class JoinService {
 public:
  virtual ~JoinService() = default;
  // The game user folder for `cfg` (its non-empty `offlineModsPath`, checked), or the
  // check's own sentence.
  virtual Result<std::filesystem::path> resolve_game_user_folder(const nlohmann::json& cfg) = 0;
  // The launcher and its working directory for `cfg` (fallback used when `launcherPath`
  // is empty), or the check's own sentence.
  virtual Result<LauncherPaths> resolve_launcher_paths(const nlohmann::json& cfg,
                                                       const std::string& fallback_launcher) = 0;
};

// BeamMP account: drops the in-memory BeamMP login. Never fails.
class BeammpAccountService {
 public:
  virtual ~BeammpAccountService() = default;
  virtual void clear_beammp_auth_cache() = 0;
};

// AI assistant: raises the cancel signal of every running agent-runtime task, then of
// every running AI answer (each registry under its own lock, never both at once).
// Entries stay until their tasks end.
class AiService {
 public:
  virtual ~AiService() = default;
  virtual void cancel_account_tasks() = 0;
};

// Mod downloads: stops every running download (each keeps its part file). Never fails.
class DownloadService {
 public:
  virtual ~DownloadService() = default;
  virtual void cancel_account_downloads() = 0;
};

// AI local operations: the assistant's grant of local access.
class AiLocalService {
 public:
  virtual ~AiLocalService() = default;
  // Returns the status object {enabled, grant, generation, roots, mode} or a sentence.
  virtual Result<nlohmann::json> set_local_authorization(std::string_view owner_uid, bool enabled,
                                                         const std::map<std::string, std::filesystem::path>& roots,
                                                         std::string_view mode) = 0;
  // Switches local access off (owner "", disabled, no roots), result dropped.
  void revoke_local_authorization() { (void)set_local_authorization("", false, {}, "read"); }
};

// The desktop shell facilities that set_config drives.
class ShellControl {
 public:
  virtual ~ShellControl() = default;
  // Start-with-the-session registration; failures are ignored.
  virtual void set_autostart(bool enabled) = 0;
  // True after the start-up reveal has finished (set by startup_finish, cleared by
  // startup_ready).
  virtual bool startup_finished() const = 0;
  // Frame effects of "main"; nothing happens when the window does not exist.
  virtual void clear_main_window_accent() = 0;
  virtual void enable_main_window_blur_accent() = 0;
};

struct Neighbours {
  std::shared_ptr<GameDirectoryService> game_directory;
  std::shared_ptr<JoinService> join;
  std::shared_ptr<BeammpAccountService> beammp;
  std::shared_ptr<AiService> ai;
  std::shared_ptr<AiLocalService> ai_local;
  std::shared_ptr<ShellControl> shell;
  std::shared_ptr<DownloadService> downloads;

  // Stand-ins for subsystems not built yet: no-op cancels, a shell without autostart or
  // window; no local access service. `game_directory`, `join` and `beammp` stay empty: the
  // client plugs in the directory probes, the join's path checks and the BeamMP login cache
  // (main).
  static Neighbours unbuilt();
};

}  // namespace qel
