// Page commands of the game directory: where the mods folder is (find_mods_folders, answered
// on the calling thread, never rejected) and the directory probe (game_directory_probe).
#include <memory>

#include "game_directory/mods_folders.hpp"
#include "game_directory/probe_engine.hpp"
#include "game_directory/probe_service.hpp"
#include "join/launcher_start.hpp"
#include "join/user_folder.hpp"
#include "main/dispatcher.hpp"
#include "main/join_wiring.hpp"
#include "main/launcher_env.hpp"

namespace qel {

void register_game_directory_handlers(CommandRegistry& registry) {
  (void)registry.add("find_mods_folders", [](CommandCall call) {
    game_directory::ModsFoldersEnv env;
    env.data_dir = call.app.data_dir;
    auto config = call.app.config;
    env.detect = [config] { return join::detected_folders(config ? config->snapshot() : nlohmann::json::object()); };
    if (config) env.config = [config] { return config->snapshot(); };
    std::move(call.resolver).resolve(game_directory::find_mods_folders(env));
  });

  (void)registry.add("game_directory_probe", [](CommandCall call) {
    auto record = call.app.state.get<join::LaunchRecord>();
    if (!call.app.account || !call.app.config || !record) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    auto probes = call.app.state.get<game_directory::DirectoryProbes>();
    auto account = call.app.account;
    auto config = call.app.config;
    game_directory::ProbeEnv env;
    env.data_dir = call.app.data_dir;
    env.config_snapshot = [config] { return config->snapshot(); };
    env.generation = [probes] { return probes ? probes->generation() : 0; };
    env.read_launcher_config = [launcher = launcher_config_env(*config)] {
      return join::read_launcher_config(launcher);
    };
    env.resolve_launcher_paths = resolve_player_launcher;
    env.start_launcher = [data_dir = call.app.data_dir, record, cleanup = key_cleanup_env(call.app)](
                             const std::string& launcher, const std::string& working_dir, bool confirmed) {
      join::LauncherStartEnv start = launcher_start_env(data_dir, record.get(), cleanup);
      // The player opens the game through the launcher once the probe is placed.
      start.game_opened_afterwards = true;
      return join::start_launcher(start, launcher, working_dir, confirmed);
    };
    const std::string action = call.args.text("action");
    const auto probe_id = call.args.opt_text("probeId");
    // Folder scans, file work and the launcher start: on the blocking pool.
    settle_on_blocking(call, [env = std::move(env), account, action, probe_id] {
      game_directory::ProbeEnv with_account = env;
      with_account.account = account.get();
      return game_directory::run_directory_probe(action, probe_id, with_account);
    });
  });
}

}  // namespace qel
