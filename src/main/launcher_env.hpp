#pragma once
// The launcher's environments, built in this one place for every caller (the join, the guide,
// the directory probe, the BeamMP sign-in), so that none can leave a field out: config.json
// read afresh with the launcher discovery as its fallback, the game's Wine prefixes through
// which a Windows launcher that Wine runs is known, the launch record and the data folder.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "join/launcher_config.hpp"
#include "join/launcher_start.hpp"

namespace qel {

nlohmann::json discover_launcher_now();
// The same search without its child processes and without the timing line, for answers asked
// often and synchronously (the BeamMP login's scope): on Linux the whole search.
nlohmann::json discover_launcher_files();
join::LauncherConfigEnv launcher_config_env(const ConfigStore& config);
// For a launcher start; searches the game's prefixes, so it is built where the start runs.
// `key_cleanup` finds the clean-up registration the launcher's key file keeps when renewed.
join::LauncherStartEnv launcher_start_env(const std::filesystem::path& data_dir, join::LaunchRecord* record,
                                          KeyCleanupEnv key_cleanup);
// resolve_launcher_paths as the player is answered: with nothing configured and nothing found,
// the sentence that fits their installation.
Result<LauncherPaths> resolve_player_launcher(const nlohmann::json& cfg, const std::string& fallback);

}  // namespace qel
