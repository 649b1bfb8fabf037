#include "main/startup.hpp"

#include <atomic>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

#include "core/app_dirs.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "downloads/sessions.hpp"
#include "join/launcher_start.hpp"
#include "main/activation.hpp"
#include "main/startup_sweep.hpp"
#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/stack_thread.hpp"
#include "shell/update_pending.hpp"

namespace qel {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_instant_set{false};
std::chrono::steady_clock::time_point g_instant;

}  // namespace

void record_startup_instant() {
  if (g_instant_set.load(std::memory_order_acquire)) return;
  g_instant = std::chrono::steady_clock::now();
  g_instant_set.store(true, std::memory_order_release);
}

std::optional<std::chrono::steady_clock::time_point> startup_instant() {
  if (!g_instant_set.load(std::memory_order_acquire)) return std::nullopt;
  return g_instant;
}

std::uint64_t millis_since_startup() {
  auto at = startup_instant();
  if (!at) return 0;
  auto d = std::chrono::steady_clock::now() - *at;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

Status run_on_large_stack(const std::function<void()>& fn, std::size_t stack_bytes) {
  if (!platform::run_on_thread_with_stack(fn, stack_bytes)) return Error{"unable to create thread with 8MiB stack"};
  return {};
}

int run_client(const StartupHooks& hooks) {
  std::ostream& err = hooks.err ? *hooks.err : std::cerr;

  // The start instant, before any other thread exists.
  record_startup_instant();

  // The data folder. Nothing can be logged yet: the logs live inside it.
  const fs::path data_dir = hooks.data_dir ? hooks.data_dir() : app_data_dir();
  // Owner-only like everything inside it; an existing folder is tightened as well.
  if (Status made = make_private_folder(data_dir); !made) {
    err << "无法访问软件数据目录：" << made.error() << "\n";
    err.flush();
    return kExitOrderly;
  }

  // One running client per user.
  auto owned = std::make_unique<StartedApp>();
  StartedApp& app = *owned;
  app.data_dir = data_dir;
  app.activation_path = data_dir / kActivationFileName;
  app.instance_lock = open_and_try_lock(data_dir / kInstanceLockFileName);
  if (app.instance_lock.held_by_other()) {
    write_activation_signal(app.activation_path);
    return kExitOrderly;
  }
  if (!app.instance_lock.locked()) {
    write_log_line("startup.log", "INSTANCE " + app.instance_lock.error);
    return kExitOrderly;
  }

  // What a killed run left behind (only the lock holder sweeps: no other run is writing).
  sweep_leftovers(startup_sweep_places(data_dir));

  // An update finished by an earlier run; never stops start-up.
  try {
    if (hooks.finish_pending_update) hooks.finish_pending_update(data_dir);
    else update::finish_pending_update(data_dir);
  } catch (...) {
  }

  // The webview's arguments, replacing any inherited value.
  if (std::error_code ec = platform::set_env(kWebviewArgsVariable, kWebviewArgs)) {
    err << "无法设置环境变量 " << kWebviewArgsVariable << "：" << platform::os_error_text(ec) << "\n";
    err.flush();
    return kExitFatal;
  }

  // Shared states (Cfg with the defaults, DlSessions empty) and the dispatcher.
  app.services = AppServices::create(data_dir, hooks.neighbours ? hooks.neighbours() : client_neighbours());
  app.services->state.put(std::make_shared<DlSessions>());
  app.services->state.put(std::make_shared<join::LaunchRecord>());
  app.dispatcher = std::make_shared<Dispatcher>(app.services, build_command_registry());

  // The application context, on a thread with a large stack.
  if (hooks.build_context) {
    Status built = Error{"context not built"};
    auto st = run_on_large_stack([&] { built = hooks.build_context(); });
    if (!st) {
      err << st.error() << "\n";
      err.flush();
      return kExitFatal;
    }
    if (!built) {
      err << "无法生成应用上下文：" << built.error() << "\n";
      err.flush();
      return kExitFatal;
    }
  }

  // The shell and its event loop; setup loads the configuration and starts the watcher.
  if (!hooks.run_shell) return kExitOrderly;
  int code = hooks.run_shell(app);
  // The process ends with this code. Running tasks (a download, a site request) are not
  // waited for, and the instance lock is held until the process is gone. The app is kept
  // where a leak check still finds it, and never destroyed.
  static auto* const kept = new std::vector<std::unique_ptr<StartedApp>>;
  kept->push_back(std::move(owned));
  return code;
}

}  // namespace qel
