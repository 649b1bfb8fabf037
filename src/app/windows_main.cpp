// The desktop client on Windows: the same start-up as on Linux (data folder, single instance,
// configuration, context), then the Win32 shell and its message loop.
#include <memory>
#include <optional>

#include "context/app_context.hpp"
#include "dsh_runtime/embedded_payloads.hpp"
#include "main/shell_wiring.hpp"
#include "main/startup.hpp"
#include "shell/win32/win32_shell.hpp"

int main() {
  std::optional<qel::context::AppContext> ctx;
  qel::StartupHooks hooks;
  hooks.neighbours = [] {
    auto n = qel::client_neighbours();
    n.shell = qel::shell::win32::make_win32_shell_control();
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
    return qel::shell::win32::run_win32_shell(qel::shell_start_for(app), *ctx);
  };
  return qel::run_client(hooks);
}
