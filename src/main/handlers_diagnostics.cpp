// Page commands of the diagnostics export: diagnostic_sources (the candidate game logs),
// export_diagnostics and pack_game_logs (the package on the desktop).
#include <memory>

#include "qel/build_config.hpp"
#include "core/file_helpers.hpp"
#include "core/log.hpp"
#include "diagnostics/export_package.hpp"
#include "diagnostics/log_sources.hpp"
#include "main/dispatcher.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "shell/facilities.hpp"
#include "shell/main_thread_step.hpp"

namespace qel {

namespace {

// The longest the export waits for the main thread to take the clipboard.
constexpr std::chrono::seconds kClipboardWait{5};

std::string host_name() {
  const std::string name = platform::host_name().value_or("");
  return is_valid_utf8(name) ? name : std::string();
}

// The work waits on files and folders: it runs on the blocking pool, not on a task worker.
template <class Work>
void settle_blocking(CommandCall& call, Work work) {
  auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
  auto job = [resolver, work = std::move(work)]() mutable {
    try {
      std::move(*resolver).settle(work());
    } catch (const std::exception& e) {
      std::move(*resolver).reject(e.what());
    }
  };
  if (call.app.runtime) call.app.runtime->spawn_blocking(std::move(job));
  else job();
}

ExportEnv export_env(CommandCall& call) {
  ExportEnv env;
  env.data_dir = call.app.data_dir;
  env.account = call.app.account ? call.app.account : std::make_shared<AccountState>();
  auto config = call.app.config;
  env.config_snapshot = [config] { return config ? config->snapshot() : nlohmann::json::object(); };
  env.sessions = call.app.state.get_or_create<DlSessions>();
  env.temp_dir = platform::temp_dir();
  env.desktop = platform::desktop_dir();
  env.game_folders = system_game_folder_services();
  env.clock = system_sources_clock();
  env.now_ms = [] { return unix_time_ms(); };
  env.write_log = [](std::string_view file, std::string_view line) { write_log_line(file, line); };
  env.computer_name = host_name();
  // The page host has no desktop shell: no clipboard, and the reveal is only noted there.
  auto f = call.app.state.get<shell::ShellFacilities>();
  if (f && f->launcher) {
    env.reveal = [launcher = f->launcher](const std::filesystem::path& archive) {
      if (const auto real = platform::resolved_path(archive))
        (void)launcher->show_item(*real, shell::SelectArguments::One);
    };
  }
  if (f && f->clipboard && f->post_to_main) {
    env.copy_to_clipboard = [clipboard = f->clipboard, post = f->post_to_main](const std::filesystem::path& archive) {
      bool offered = false;
      const bool ran = shell::run_posted_within(
          post, [&] { offered = clipboard->offer_file(archive); }, kClipboardWait);
      return ran && offered;
    };
  }
  return env;
}

// export_diagnostics also takes the page's appVersion, which is not used: every version the
// package shows is this build's own.
void add_export(CommandRegistry& registry, const char* name) {
  (void)registry.add(name, [](CommandCall call) {
    ExportRequest request;
    request.app_version = build::kVersion;
    request.source_id = call.args.opt_text("sourceId");
    request.allow_unverified = call.args.opt_bool("allowUnverified").value_or(false);
    settle_blocking(call, [request = std::move(request), env = export_env(call)] {
      return export_diagnostics_package(request, env);
    });
  });
}

}  // namespace

void register_diagnostics_handlers(CommandRegistry& registry) {
  (void)registry.add("diagnostic_sources", [](CommandCall call) {
    // The configuration lock is held only for the copy.
    auto cfg = call.app.config ? call.app.config->snapshot() : nlohmann::json::object();
    settle_blocking(call, [cfg = std::move(cfg)]() -> Result<nlohmann::json> {
      return list_diagnostic_sources(cfg, system_game_folder_services(), system_sources_clock());
    });
  });
  add_export(registry, "export_diagnostics");
  add_export(registry, "pack_game_logs");
}

}  // namespace qel
