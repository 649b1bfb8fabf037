// Page commands of the join area: join_prepare, the waiting join's join_status, join_cancel and
// join_finish, and the guide page's launcher detection and launcher start.
#include <memory>

#include "game_directory/apply_path.hpp"
#include "join/launcher_discovery.hpp"
#include "join/launcher_config.hpp"
#include "join/launcher_start.hpp"
#include "join/launcher_selection.hpp"
#include "join/hand_over.hpp"
#include "join/join_wait.hpp"
#include "join/prepare.hpp"
#include "main/dispatcher.hpp"
#include "main/join_wiring.hpp"
#include "main/launcher_env.hpp"
#include "shell/facilities.hpp"

namespace qel {

void register_join_handlers(CommandRegistry& registry) {
  // The dialog closes before the configuration lock is taken, so an open dialog holds none.
  (void)registry.add("pick_beammp_launcher", [](CommandCall call) {
    auto f = call.app.state.get<shell::ShellFacilities>();
    if (!f || !f->windows || !f->dialogs || !call.app.config) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    const auto chosen = f->dialogs->pick_launcher_file();
    NullEventSink no_pages;
    EventSink& events = call.app.events ? *call.app.events : static_cast<EventSink&>(no_pages);
    std::move(call.resolver).settle(join::select_launcher(chosen, *call.app.config, call.app.neighbours, events));
  });
  // The search lists folders and reads files: it runs on the blocking pool. It never rejects.
  (void)registry.add("detect_beammp", [](CommandCall call) {
    settle_on_blocking(call, []() -> Result<nlohmann::json> { return discover_launcher_now(); });
  });
  (void)registry.add("join_prepare", [](CommandCall call) {
    auto joins = call.app.state.get<join::JoinShared>();
    if (!joins) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    join::PrepareArgs args{call.args.text("serverId"), call.args.text("requestId"),
                           call.args.opt_bool("allowCreate").value_or(false),
                           call.args.opt_bool("useCurrentLogin").value_or(false)};
    join::PrepareEnv env;
    env.joins = joins;
    env.account = call.app.account;
    auto config = call.app.config;
    env.config_snapshot = [config] { return config ? config->snapshot() : nlohmann::json::object(); };
    env.download_running = download_running_check(call.app);
    if (config) {
      env.read_launcher_config = [launcher = launcher_config_env(*config)] {
        return join::read_launcher_config(launcher);
      };
    }
    auto events = call.app.events;
    env.emit = [events](std::string_view name, const nlohmann::json& payload) {
      if (events) events->emit(name, payload);
    };
    env.second_half = [hand_over = hand_over_env(call.app)](join::FirstHalf& half) {
      return join::hand_over_join(half, hand_over);
    };
    // The hashing waits on files: it runs on the blocking pool, not on a task worker.
    settle_on_blocking(call, [args = std::move(args), env = std::move(env)] { return join::join_prepare(args, env); });
  });

  // The waiting join's three commands are synchronous: they read small files and scan the
  // processes at most, never the network.
  (void)registry.add("join_status", [](CommandCall call) {
    auto joins = call.app.state.get<join::JoinShared>();
    if (!joins) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    std::move(call.resolver).settle(join::join_status(*joins, call.args.text("requestId")));
  });
  (void)registry.add("join_cancel", [](CommandCall call) {
    auto joins = call.app.state.get<join::JoinShared>();
    if (!joins || !call.app.neighbours.game_directory) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    std::move(call.resolver).resolve(join::join_cancel(*joins, *call.app.neighbours.game_directory));
  });
  (void)registry.add("join_finish", [](CommandCall call) {
    if (auto joins = call.app.state.get<join::JoinShared>()) join::join_finish(*joins);
    std::move(call.resolver).resolve(nullptr);
  });

  (void)registry.add("guide_detect", [](CommandCall call) {
    join::LauncherConfigEnv env = launcher_config_env(*call.app.config);
    settle_on_blocking(call, [env]() -> Result<nlohmann::json> { return join::read_launcher_config(env); });
  });

  // Reads the launcher configuration and saves: on the blocking pool.
  (void)registry.add("guide_apply_path", [](CommandCall call) {
    if (!call.app.config) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    game_directory::ApplyPathEnv env;
    env.download_running = download_running_check(call.app);
    env.read_launcher_config = [launcher = launcher_config_env(*call.app.config)] {
      return join::read_launcher_config(launcher);
    };
    settle_on_blocking(call, [path = call.args.text("path"), expected = call.args.text("expectedCurrent"),
                              config = call.app.config, neighbours = call.app.neighbours, env = std::move(env)] {
      return game_directory::guide_apply_path(path, expected, *config, neighbours, env);
    });
  });

  (void)registry.add("guide_launch_beammp", [](CommandCall call) {
    auto record = call.app.state.get<join::LaunchRecord>();
    if (!record) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    join::LauncherConfigEnv config = launcher_config_env(*call.app.config);
    settle_on_blocking(call,
                       [config, data_dir = call.app.data_dir, record,
                        cleanup = key_cleanup_env(call.app)]() -> Result<nlohmann::json> {
                         return join::guide_launch_beammp(config, launcher_start_env(data_dir, record.get(), cleanup));
                       });
  });
}

}  // namespace qel
