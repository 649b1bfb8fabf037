#pragma once
// The directory probe: proves which user folder the game reads by placing one harmless script
// under the folder's `scripts`, opening the launcher, and looking for the script's marker line
// in that folder's game log. One probe at a time, at most three folders a day, 1200 s each.
//
// The site account lock is a leaf, so it is never held across this work. Instead the account
// (uid and generation) and the probe generation are checked right before every commit (record
// save, file creation, launcher start); a start that finds either moved after its probe exists
// takes the probe back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "core/neighbours.hpp"
#include "game_directory/environment.hpp"
#include "game_directory/ledger.hpp"
#include "platform/env.hpp"
#include "platform/processes.hpp"
#include "platform/result.hpp"

namespace qel::game_directory {

using UnixClock = std::function<std::uint64_t()>;

inline constexpr std::uint64_t kAttemptWindowS = 86400;

struct ProbeEnv {
  std::filesystem::path data_dir;
  const AccountState* account = nullptr;
  std::function<nlohmann::json()> config_snapshot;
  // The process-wide probe generation; cancels move it.
  std::function<std::uint64_t()> generation;
  platform::EnvLookup env = platform::process_env();
  std::optional<KnownFolders> known_folders;  // the system's when absent
  platform::ProcessWalker walk = platform::walk_processes;
  // The launcher's neighbours: its detected configuration, the checked paths and the start.
  std::function<nlohmann::json()> read_launcher_config;
  std::function<Result<LauncherPaths>(const nlohmann::json& cfg, const std::string& fallback)> resolve_launcher_paths;
  std::function<Result<nlohmann::json>(const std::string& launcher, const std::string& working_dir, bool confirmed)>
      start_launcher;
  UnixClock now = unix_time_s;
};

// "start", "status" or "cancel" (exactly); `probe_id` absent reads as the empty text.
Result<nlohmann::json> run_directory_probe(std::string_view action, const std::optional<std::string>& probe_id,
                                           const ProbeEnv& env);

// Whether the log text shows this probe's marker line.
bool probe_log_marker(const Probe& probe, std::string_view log_text);

// Whether the file was last written no more than 2 s before `since` and no more than 5 s after
// `now` (links followed; an unreadable file or a time before 1970 is never fresh).
bool log_fresh_since(const std::filesystem::path& file, std::uint64_t since, std::uint64_t now);
bool log_fresh_since(const std::filesystem::path& file, std::uint64_t since);

}  // namespace qel::game_directory
