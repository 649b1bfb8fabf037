#include "main/launcher_env.hpp"

#include "core/log.hpp"
#include "game_directory/steam_play.hpp"
#include "join/launcher_discovery.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"

namespace qel {

namespace {

// The Windows game under Wine exists only on a Linux host.
std::vector<game_directory::WinePrefix> game_prefixes() {
  if (platform::kOnWindows) return {};
  return game_directory::game_wine_prefixes(platform::process_env());
}

bool launcher_configured(const nlohmann::json& cfg) {
  if (!cfg.is_object()) return false;
  auto it = cfg.find("launcherPath");
  return it != cfg.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

// Launcher discovery for the launcher configuration's fallback; each call searches again
// and writes its timing line.
nlohmann::json discover_launcher_now() {
  join::DiscoveryEnv env;
  env.log = [](std::string_view line) { write_log_line("startup.log", line); };
  try {
    return join::discovery_json(join::discover_launcher(env));
  } catch (...) {
    return join::discovery_json(join::LauncherDiscovery{});
  }
}

nlohmann::json discover_launcher_files() {
  join::DiscoveryEnv env;
  env.run = nullptr;
  try {
    return join::discovery_json(join::discover_launcher(env));
  } catch (...) {
    return join::discovery_json(join::LauncherDiscovery{});
  }
}

join::LauncherConfigEnv launcher_config_env(const ConfigStore& config) {
  join::LauncherConfigEnv env{config.env()};
  env.discover = discover_launcher_now;
  env.game_prefixes = game_prefixes;
  return env;
}

join::LauncherStartEnv launcher_start_env(const std::filesystem::path& data_dir, join::LaunchRecord* record,
                                          KeyCleanupEnv key_cleanup) {
  join::LauncherStartEnv env;
  env.data_dir = data_dir;
  env.record = record;
  env.key_cleanup = std::move(key_cleanup);
  for (const auto& prefix : game_prefixes()) env.wine_prefixes.push_back(prefix.prefix);
  return env;
}

Result<LauncherPaths> resolve_player_launcher(const nlohmann::json& cfg, const std::string& fallback) {
  if (!launcher_configured(cfg) && fallback.empty()) return fail(join::launcher_not_found_text(game_prefixes()));
  return join::resolve_launcher_paths(cfg, fallback);
}

}  // namespace qel
