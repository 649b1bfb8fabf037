// The desktop client: start-up (data folder, single instance, configuration, context), then
// the GTK shell and its event loop.
#include <optional>

#include "context/app_context.hpp"
#include "main/startup.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main() {
  std::optional<qel::context::AppContext> ctx;
  qel::StartupHooks hooks;
  hooks.neighbours = [] {
    auto n = qel::client_neighbours();
    n.shell = qel::shell::make_gtk_shell_control();
    return n;
  };
  hooks.build_context = [&ctx]() -> qel::Status {
    auto built = qel::context::generate_context();
    if (!built) return built.take_error();
    ctx = std::move(*built);
    return {};
  };
  hooks.run_shell = [&ctx](qel::StartedApp& app) { return qel::shell::run_gtk_shell(app, *ctx); };
  return qel::run_client(hooks);
}
