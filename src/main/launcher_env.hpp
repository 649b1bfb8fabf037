#pragma once
// The launcher configuration as the handlers read it: config.json afresh, with the launcher
// discovery as its fallback (each call searches again and writes its timing line).
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "join/launcher_config.hpp"

namespace qel {

nlohmann::json discover_launcher_now();
join::LauncherConfigEnv launcher_config_env(const ConfigStore& config);

}  // namespace qel
