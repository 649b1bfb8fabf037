// The desktop client on Windows: the same start-up as on Linux; until the Windows window
// exists, the shell is the headless one, and the client runs until it is asked to quit
// (Ctrl+C, a logout or a shutdown).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "context/app_context.hpp"
#include "dsh_runtime/embedded_payloads.hpp"
#include "main/quit_hooks.hpp"
#include "main/startup.hpp"
#include "platform/quit_requests.hpp"
#include "shell/headless_shell.hpp"

namespace {

int run_headless_shell(qel::StartedApp& app) {
  auto& services = *app.services;
  services.config->load();
  auto window = std::make_shared<qel::shell::HeadlessWindow>(services.events);
  services.state.put(qel::shell::make_headless_facilities(
      window, std::make_shared<qel::shell::HeadlessLauncher>(),
      [] { return static_cast<std::int64_t>(qel::millis_since_startup()); },
      qel::quit_hooks_for(services.neighbours)));
  std::mutex mutex;
  std::condition_variable asked;
  bool quit = false;
  auto watcher = qel::platform::QuitRequestWatcher::start([&] {
    std::lock_guard lock(mutex);
    quit = true;
    asked.notify_all();
  });
  std::unique_lock lock(mutex);
  asked.wait(lock, [&] { return quit; });
  return qel::kExitOrderly;
}

}  // namespace

int main() {
  std::optional<qel::context::AppContext> ctx;
  qel::StartupHooks hooks;
  hooks.build_context = [&ctx]() -> qel::Status {
    auto built = qel::context::generate_context();
    if (!built) return built.take_error();
    ctx = std::move(*built);
    return {};
  };
  hooks.run_shell = [](qel::StartedApp& app) {
    app.services->state.put(std::make_shared<qel::DshPayloads>(qel::embedded_dsh_payloads()));
    return run_headless_shell(app);
  };
  return qel::run_client(hooks);
}
