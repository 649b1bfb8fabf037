#pragma once
// The pages' answer where the game's mods folder is: the folder the game uses and how that was
// established, other folders under the known game folders that look like user folders, and
// the game version from its ini file. Before it answers, a probe left behind by an expired
// verification or by a client process that has ended is removed (the stale-probe sweep).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "game_directory/candidates.hpp"
#include "game_directory/environment.hpp"
#include "game_directory/ledger.hpp"
#include "platform/env.hpp"

namespace qel::game_directory {

inline constexpr std::size_t kKnownFolderEntries = 64;

struct CurrentModsFolder {
  std::filesystem::path mods_folder;
  std::string source_label;
};

// What the game-folder detection found without a configured folder (the join's answer), where
// several installations compete taking the one the player answered they use.
struct DetectedFolders {
  std::optional<CurrentModsFolder> current;  // the folder the evidence settles on
  UserFolderScan scan;                       // the candidates it came from, with their installations
};

struct ModsFoldersEnv {
  std::filesystem::path data_dir;
  platform::EnvLookup env = platform::process_env();
  std::optional<KnownFolders> known_folders;  // the system's when absent
  std::function<DetectedFolders()> detect;
  // The configured paths the settings page shows (offlineModsPath, dlPath, launcherPath,
  // launcherWorkingDir), each labelled with its installation.
  std::function<nlohmann::json()> config;
  std::function<std::uint64_t()> now = unix_time_s;
};

// {offline, offlineExists, offlineCandidates, offlineSource, online, onlineExists,
// beamngVersion, installationOf, installationChoices}. Never fails and never waits for a lock.
// Where the game also runs under Wine, `installationOf` names the installation each path of the
// answer and of the configuration belongs to, and `installationChoices` lists each
// installation's folder in use when those of several installations compete.
nlohmann::json find_mods_folders(const ModsFoldersEnv& env);

// Ends the recorded probe when it expired or its owner process is gone (another process now
// under its id included). Silent; does nothing without a record or while the lock is held.
void sweep_stale_probe(const std::filesystem::path& data_dir, std::uint64_t now);

}  // namespace qel::game_directory
