#include "main/shell_wiring.hpp"

#include <utility>

#include "main/activation.hpp"
#include "main/invocation.hpp"
#include "main/quit_hooks.hpp"

namespace qel {

namespace {

// The watcher thread's requests go to the main loop, unawaited.
class PostedActivator final : public MainWindowActivator {
 public:
  PostedActivator(std::shared_ptr<shell::WindowPort> windows, shell::PostToMain post)
      : windows_(std::move(windows)), post_(std::move(post)) {}
  bool has_main() override { return true; }
  void unminimize_main() override {
    post_([w = windows_] { w->unminimize_main(); });
  }
  void show_main() override {
    post_([w = windows_] { (void)w->show_main(); });
  }
  void focus_main() override {
    post_([w = windows_] { w->focus_main(); });
  }

 private:
  std::shared_ptr<shell::WindowPort> windows_;
  shell::PostToMain post_;
};

}  // namespace

shell::ShellStart shell_start_for(StartedApp& app) {
  shell::ShellStart start;
  start.config = app.services->config;
  start.events = app.services->events;
  start.quit_hooks = quit_hooks_for(app.services->neighbours);
  start.invoke = [dispatcher = app.dispatcher](shell::PageCommandCall call) {
    Invocation inv;
    inv.command = std::move(call.command);
    inv.args = std::move(call.args);
    inv.raw_payload = call.raw_payload;
    inv.window = std::move(call.window);
    inv.resolver = Resolver(std::move(call.answer));
    dispatcher->invoke(std::move(inv));
  };
  start.register_facilities = [services = app.services](std::shared_ptr<shell::ShellFacilities> facilities) {
    services->state.put(std::move(facilities));
  };
  start.start_activation_watcher = [path = app.activation_path](std::shared_ptr<shell::WindowPort> windows,
                                                                shell::PostToMain post) {
    start_instance_activation_watcher(path, std::make_shared<PostedActivator>(std::move(windows), std::move(post)));
  };
  start.millis_since_startup = [] { return millis_since_startup(); };
  return start;
}

}  // namespace qel
