// Page commands of the BeamMP account: join_account_status, join_account_forget (sync),
// join_account_login and join_account_import (tasks; the exchange runs on the blocking pool).
#include <algorithm>
#include <cctype>
#include <memory>

#include "core/file_helpers.hpp"
#include "game_directory/environment.hpp"
#include "join/join_state.hpp"
#include "join_account/login.hpp"
#include "main/dispatcher.hpp"
#include "platform/processes.hpp"

namespace qel {

namespace {

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Process checks by executable name, until the join's own process checks take over. A
// matching command name whose program cannot be read counts as unverifiable (fails closed).
Result<bool> any_process(bool (*matches)(const std::string& lower_name), std::string_view comm_prefix) {
  auto table = platform::walk_processes();
  if (!table) return table.take_error();
  for (const auto& row : table->rows) {
    if (row.image_path) {
      if (matches(ascii_lower(platform::image_base_name(*row.image_path)))) return true;
    } else if (ascii_lower(row.comm).rfind(comm_prefix, 0) == 0) {
      return fail("无法核对已运行启动器的路径，请使用相同权限运行软件或关闭该启动器后重试");
    }
  }
  return false;
}

BeammpAccountEnv account_env(AppServices& app) {
  BeammpAccountEnv env;
  env.data_dir = app.data_dir;
  env.account = app.account;
  env.cache = std::dynamic_pointer_cast<BeammpLoginCache>(app.neighbours.beammp);
  auto config = app.config;
  env.load_config = [config] { return config ? load_config(config->env()) : default_config(); };
  auto join = app.neighbours.join;
  env.resolve_launcher_paths = [join](const nlohmann::json& cfg, const std::string& fallback) -> Result<LauncherPaths> {
    if (!join) return fail("启动器路径已失效，请在设置中选择 BeamMP-Launcher.exe");
    return join->resolve_launcher_paths(cfg, fallback);
  };
  auto joins = app.state.get<join::JoinShared>();
  env.join_in_progress = [joins] { return joins && joins->join_in_progress(); };
  env.game_process_running = [] {
    return any_process([](const std::string& n) { return game_directory::is_game_executable_name(n); }, "beamng.drive");
  };
  env.now_ms = [] { return unix_time_ms(); };
  return env;
}

BeammpSignInEnv sign_in_env(AppServices& app) {
  BeammpSignInEnv env;
  env.account = account_env(app);
  env.service = default_beammp_auth_service();
  const BeammpAccountEnv& acc = env.account;
  // Until the launcher configuration is read in full: the working directory the launcher
  // checks settle.
  env.launcher_working_directory = [acc]() -> Result<std::string> {
    auto paths = beammp_launcher_paths(acc);
    return paths ? paths->working_dir.string() : std::string();
  };
  env.launcher_running = [] {
    return any_process([](const std::string& n) { return n == "beammp-launcher.exe" || n == "beammp-launcher"; },
                       "beammp-launcher");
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
    run_blocking(call, [env = std::move(env), username = std::move(username), password = std::move(password),
                        remember] { return join_account_login(env, username, password, remember); });
  });
  (void)registry.add("join_account_import", [](CommandCall call) {
    run_blocking(call, [env = sign_in_env(call.app)] { return join_account_import(env); });
  });
}

}  // namespace qel
