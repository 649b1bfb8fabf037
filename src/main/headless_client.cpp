#include "main/headless_client.hpp"

#include "downloads/sessions.hpp"
#include "join/launcher_start.hpp"
#include "main/quit_hooks.hpp"
#include "main/startup.hpp"

namespace qel {

HeadlessClient build_headless_client(const std::filesystem::path& data_dir) {
  record_startup_instant();
  HeadlessClient c;
  c.control = std::make_shared<shell::HeadlessShellControl>();
  auto neighbours = client_neighbours();
  neighbours.shell = c.control;
  c.services = AppServices::create(data_dir, std::move(neighbours));
  c.services->state.put(std::make_shared<DlSessions>());
  c.services->state.put(std::make_shared<join::LaunchRecord>());
  c.services->config->load();

  c.window = std::make_shared<shell::HeadlessWindow>(c.services->events);
  c.launcher = std::make_shared<shell::HeadlessLauncher>();
  // Quitting runs the same hooks as the desktop client's; the window only notes the request.
  c.services->state.put(shell::make_headless_facilities(
      c.window, c.launcher, [] { return static_cast<std::int64_t>(millis_since_startup()); },
      quit_hooks_for(c.services->neighbours)));
  c.dispatcher = std::make_shared<Dispatcher>(c.services, build_command_registry());
  return c;
}

}  // namespace qel
