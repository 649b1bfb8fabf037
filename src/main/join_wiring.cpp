#include "main/join_wiring.hpp"

#include <algorithm>
#include <thread>

#include "core/file_helpers.hpp"
#include "downloads/sessions.hpp"
#include "game_directory/join_directory.hpp"
#include "join/join_hand_over.hpp"
#include "join/launcher_config.hpp"
#include "join/launcher_start.hpp"
#include "join/processes.hpp"
#include "main/launcher_env.hpp"
#include "platform/processes.hpp"

namespace qel {

namespace {

Result<bool> launcher_running() {
  auto launchers = join::find_running_launcher(platform::walk_processes);
  if (!launchers) return launchers.take_error();
  return !launchers->empty();
}

Result<bool> game_running() { return join::game_process_running(platform::walk_processes); }

}  // namespace

BeammpAccountEnv beammp_account_env(AppServices& app) {
  BeammpAccountEnv env;
  env.data_dir = app.data_dir;
  env.account = app.account;
  env.cache = std::dynamic_pointer_cast<BeammpLoginCache>(app.neighbours.beammp);
  auto config = app.config;
  env.load_config = [config] { return config ? load_config(config->env()) : default_config(); };
  env.resolve_launcher_paths = [](const nlohmann::json& cfg) -> Result<LauncherPaths> {
    // Found the way the join finds it, so a login is saved for the launcher the join starts.
    const bool configured = cfg.is_object() && cfg.contains("launcherPath") && cfg["launcherPath"].is_string() &&
                            !cfg["launcherPath"].get_ref<const std::string&>().empty();
    return resolve_player_launcher(
        cfg, configured ? std::string() : qel::join::fallback_launcher(cfg, discover_launcher_files));
  };
  std::weak_ptr<join::JoinShared> joins = app.state.get<join::JoinShared>();
  env.join_in_progress = [joins] {
    auto held = joins.lock();
    return held && held->join_in_progress();
  };
  env.game_process_running = game_running;
  env.now_ms = [] { return unix_time_ms(); };
  return env;
}

KeyCleanupEnv key_cleanup_env(AppServices& app) { return KeyCleanupEnv{beammp_account_env(app), launcher_running}; }

RotationEnv rotation_env(AppServices& app) {
  RotationEnv env;
  env.cleanup = key_cleanup_env(app);
  env.read_join_status = [](const std::filesystem::path& root) { return join::read_join_status_file(root); };
  // Made once at start-up and kept in the slots while its tasks may run.
  env.monitor = app.state.get<KeyCleanupMonitor>().get();
  return env;
}

std::function<bool()> download_running_check(AppServices& app) {
  return [sessions = app.state.get<DlSessions>()] { return sessions && sessions->any_running(); };
}

join::HandOverEnv hand_over_env(AppServices& app) {
  join::HandOverEnv env;
  auto joins = app.state.get<join::JoinShared>();
  env.joins = joins;
  env.account = app.account;
  env.download_running = download_running_check(app);
  game_directory::JoinDirectoryEnv directory;
  directory.data_dir = app.data_dir;
  directory.account = app.account;
  // One for the client: the gate notes the running game's proof, the hand-over keeps it through
  // the close step it leads to.
  auto run_proof = app.state.get_or_create<game_directory::KeptRunProof>();
  directory.run_proof = run_proof;
  env.check_join_directory = [directory](const nlohmann::json& config) {
    return game_directory::check_join_directory(directory, config);
  };
  env.keep_run_proof = [run_proof](const std::filesystem::path& user_folder) {
    run_proof->keep(user_folder, join::unix_time_s());
  };
  env.helper.account = app.account;
  env.helper.game_process_running = game_running;
  env.helper.now_s = [] { return join::unix_time_s(); };
  auto record = app.state.get_or_create<join::LaunchRecord>();
  const std::filesystem::path data_dir = app.data_dir;
  env.start_launcher = [record, data_dir, cleanup = key_cleanup_env(app)](const join::LauncherStartCall& call) {
    join::LauncherStartEnv start = launcher_start_env(data_dir, record.get(), cleanup);
    start.spawn_watch = [](std::function<void()> watch) { std::thread(std::move(watch)).detach(); };
    // The prefix holding the game's user folder first.
    std::vector<std::filesystem::path> prefixes = call.wine_prefixes;
    for (auto& p : start.wine_prefixes)
      if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(std::move(p));
    start.wine_prefixes = std::move(prefixes);
    start.early_exit = [exited = call.exited] {
      if (exited) exited->store(true);
    };
    return join::start_launcher(start, call.launcher_path, call.working_directory, call.confirmed);
  };
  bind_join_account(env, joins, rotation_env(app),
                    [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  return env;
}

std::shared_ptr<join::JoinShared> make_client_joins(const std::shared_ptr<AppServices>& app) {
  join::JoinEnv env = join::JoinEnv::for_data_dir(app->data_dir, app->account);
  std::weak_ptr<AppServices> weak = app;
  env.collect_rotated = [weak](join::JoinState& state) {
    if (auto held = weak.lock()) collect_for_join(rotation_env(*held), state);
  };
  auto joins = std::make_shared<join::JoinShared>(std::move(env));
  app->state.put(joins);
  app->state.put(std::make_shared<KeyCleanupMonitor>(key_cleanup_env(*app), CleanupTiming::real()));
  return joins;
}

}  // namespace qel
