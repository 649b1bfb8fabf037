// Page commands of the desktop shell: window buttons, the start-up reveal, links, pickers,
// the agreement and quitting. They reach the toolkit through the facilities the shell
// registered; without a desktop window only the toolkit-free commands answer.
#include <memory>

#include "core/log.hpp"
#include "main/dispatcher.hpp"
#include "shell/facilities.hpp"
#include "shell/page_commands.hpp"

namespace qel {

namespace {

using shell::ShellFacilities;

std::shared_ptr<ShellFacilities> facilities(CommandCall& call) { return call.app.state.get<ShellFacilities>(); }

// Registers a handler that needs the desktop window; without one the call is refused.
void add_windowed(CommandRegistry& registry, std::string_view name,
                  std::function<void(CommandCall&, ShellFacilities&)> body) {
  (void)registry.add(name, [body = std::move(body)](CommandCall call) {
    auto f = facilities(call);
    if (!f || !f->windows) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    body(call, *f);
  });
}

// Runs a reveal step on the main thread from a runtime task and settles with its outcome.
// Window look-ups happen inside the step: only the main thread touches the windows.
void settle_on_main(CommandCall& call, ShellFacilities& f, const std::function<Status()>& step) {
  Status outcome = fail(shell::kNoResultText);
  if (!f.run_on_main([&] { outcome = step(); })) outcome = fail(shell::kNoResultText);
  if (outcome) {
    std::move(call.resolver).resolve(nullptr);
  } else {
    std::move(call.resolver).reject(outcome.error());
  }
}

}  // namespace

void register_shell_handlers(CommandRegistry& registry) {
  // Window and page commands.
  add_windowed(registry, "window_minimize", [](CommandCall& call, ShellFacilities& f) {
    shell::window_minimize(*f.windows, call.app.config->snapshot());
    std::move(call.resolver).resolve(nullptr);
  });
  add_windowed(registry, "window_max_toggle", [](CommandCall& call, ShellFacilities& f) {
    shell::window_max_toggle(*f.windows);
    std::move(call.resolver).resolve(nullptr);
  });
  (void)registry.add("window_get_maximized", [](CommandCall call) {
    auto f = facilities(call);
    std::move(call.resolver).resolve(f && f->windows && shell::window_get_maximized(*f->windows));
  });
  (void)registry.add("resize_start", [](CommandCall call) {
    auto f = facilities(call);
    if (f && f->windows) shell::resize_start(*f->windows, call.args.text("dir"));
    std::move(call.resolver).resolve(nullptr);
  });
  (void)registry.add("resize_stop", [](CommandCall call) { std::move(call.resolver).resolve(nullptr); });
  (void)registry.add("set_page", [](CommandCall call) { std::move(call.resolver).resolve(nullptr); });
  (void)registry.add("get_app_info", [](CommandCall call) { std::move(call.resolver).resolve(shell::app_info()); });
  add_windowed(registry, "pick_image", [](CommandCall& call, ShellFacilities& f) {
    if (!f.dialogs) return std::move(call.resolver).resolve(nullptr);
    std::move(call.resolver).settle(shell::pick_image(*f.dialogs));
  });
  add_windowed(registry, "open_path", [](CommandCall& call, ShellFacilities& f) {
    if (f.launcher) shell::open_path(*f.launcher, call.args.text("path"));
    std::move(call.resolver).resolve(nullptr);
  });
  add_windowed(registry, "show_item_in_folder", [](CommandCall& call, ShellFacilities& f) {
    if (f.launcher) shell::show_item_in_folder(*f.launcher, call.args.text("path"));
    std::move(call.resolver).resolve(nullptr);
  });

  // Links, folder picker, agreement and quit.
  add_windowed(registry, "open_external", [](CommandCall& call, ShellFacilities& f) {
    const std::string url = call.args.text("url");
    if (!f.launcher) return std::move(call.resolver).reject(shell::kCannotOpenLink);
    Status s = shell::open_external(*f.launcher, url);
    if (s) {
      std::move(call.resolver).resolve(nullptr);
    } else {
      std::move(call.resolver).reject(s.error());
    }
  });
  add_windowed(registry, "pick_directory", [](CommandCall& call, ShellFacilities& f) {
    if (!f.dialogs) return std::move(call.resolver).resolve(nullptr);
    std::move(call.resolver).resolve(shell::pick_directory(*f.dialogs));
  });
  (void)registry.add("get_agreement",
                     [](CommandCall call) { std::move(call.resolver).resolve(shell::agreement_text()); });
  add_windowed(registry, "quit_app", [](CommandCall& call, ShellFacilities& f) {
    shell::quit_client(*f.windows, f.quit_hooks);
    std::move(call.resolver).resolve(nullptr);
  });

  // The start-up reveal.
  add_windowed(registry, "startup_show", [](CommandCall& call, ShellFacilities& f) {
    Status s = f.reveal->show();
    if (s) {
      std::move(call.resolver).resolve(nullptr);
    } else {
      std::move(call.resolver).reject(s.error());
    }
  });
  add_windowed(registry, "startup_ready", [](CommandCall& call, ShellFacilities& f) {
    const bool transparent = shell::is_transparent_mode(call.app.config->reload());
    auto reveal = f.reveal;
    settle_on_main(call, f, [reveal, transparent] { return reveal->ready(transparent); });
  });
  add_windowed(registry, "startup_region", [](CommandCall& call, ShellFacilities& f) {
    const double x = call.args.number("x"), y = call.args.number("y");
    const double w = call.args.number("width"), h = call.args.number("height");
    const double r = call.args.number("radius");
    auto reveal = f.reveal;
    settle_on_main(call, f, [=] { return reveal->region(x, y, w, h, r); });
  });
  add_windowed(registry, "startup_finish", [](CommandCall& call, ShellFacilities& f) {
    const bool transparent = shell::is_transparent_mode(call.app.config->reload());
    auto reveal = f.reveal;
    Result<std::vector<std::string>> lines = fail(shell::kNoResultText);
    if (!f.run_on_main([&] { lines = reveal->finish(transparent); })) lines = fail(shell::kNoResultText);
    if (!lines) return std::move(call.resolver).reject(lines.error());
    if (!lines->empty()) {
      auto queued = std::make_shared<std::vector<std::string>>(std::move(*lines));
      call.app.runtime->spawn_blocking([queued] {
        for (const auto& line : *queued) write_log_line("startup.log", line);
      });
    }
    std::move(call.resolver).resolve(nullptr);
  });
}

}  // namespace qel
