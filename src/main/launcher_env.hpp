#pragma once
// The launcher configuration as the handlers read it: config.json afresh, with the launcher
// discovery as its fallback (each call searches again and writes its timing line).
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "join/launcher_config.hpp"

namespace qel {

nlohmann::json discover_launcher_now();
// The same search without its child processes and without the timing line, for answers asked
// often and synchronously (the BeamMP login's scope): on Linux the whole search.
nlohmann::json discover_launcher_files();
join::LauncherConfigEnv launcher_config_env(const ConfigStore& config);

}  // namespace qel
