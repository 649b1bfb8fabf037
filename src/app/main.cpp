// The desktop client: start-up (data folder, single instance, configuration, context), then
// the GTK shell and its event loop.
#include <memory>
#include <optional>

#include "context/app_context.hpp"
#include "dsh_runtime/embedded_payloads.hpp"
#include "main/shell_wiring.hpp"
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
  hooks.run_shell = [&ctx](qel::StartedApp& app) {
    app.services->state.put(std::make_shared<qel::DshPayloads>(qel::embedded_dsh_payloads()));
    return qel::shell::run_gtk_shell(qel::shell_start_for(app), *ctx);
  };
  return qel::run_client(hooks);
}
