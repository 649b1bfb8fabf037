// Page commands of the BeamMP account: join_account_status, join_account_forget (sync),
// join_account_login and join_account_import (tasks; the exchange runs on the blocking pool).
#include <memory>

#include "core/file_helpers.hpp"
#include "join/join_state.hpp"
#include "join/launcher_config.hpp"
#include "join/processes.hpp"
#include "join_account/login.hpp"
#include "main/dispatcher.hpp"
#include "main/join_wiring.hpp"
#include "main/launcher_env.hpp"
#include "platform/processes.hpp"

namespace qel {

namespace {

BeammpAccountEnv account_env(AppServices& app) { return beammp_account_env(app); }

BeammpSignInEnv sign_in_env(AppServices& app) {
  BeammpSignInEnv env;
  env.account = account_env(app);
  env.service = default_beammp_auth_service();
  // The key file lies in the working directory the launcher configuration settles.
  if (app.config) {
    join::LauncherConfigEnv launcher = launcher_config_env(*app.config);
    env.launcher_working_directory = [launcher]() -> Result<std::string> {
      const nlohmann::json found = join::read_launcher_config(launcher);
      const auto it = found.find("workingDirectory");
      return it != found.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
  }
  env.launcher_running = []() -> Result<bool> {
    auto launchers = join::find_running_launcher(platform::walk_processes);
    if (!launchers) return launchers.take_error();
    return !launchers->empty();
  };
  return env;
}

}  // namespace

void register_join_account_handlers(CommandRegistry& registry) {
  (void)registry.add("join_account_status", [](CommandCall call) {
    std::move(call.resolver).resolve(join_account_status(account_env(call.app)));
  });
  (void)registry.add("join_account_forget", [](CommandCall call) {
    std::move(call.resolver).settle(join_account_forget(account_env(call.app)));
  });
  (void)registry.add("join_account_login", [](CommandCall call) {
    auto env = sign_in_env(call.app);
    std::string username = call.args.text("username");
    std::string password = call.args.text("password");
    const bool remember = call.args.boolean("remember");
    settle_on_blocking(call, [env = std::move(env), username = std::move(username), password = std::move(password),
                              remember] { return join_account_login(env, username, password, remember); });
  });
  (void)registry.add("join_account_import", [](CommandCall call) {
    settle_on_blocking(call, [env = sign_in_env(call.app)] { return join_account_import(env); });
  });
}

}  // namespace qel
