#pragma once
// The client's start-up, from the first instruction to the window event loop: data
// folder, single-instance lock, pending-update adoption, the webview environment, the
// shared states and the dispatcher, the application context, then the shell.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "core/file_lock.hpp"
#include "main/dispatcher.hpp"
#include "main/services.hpp"
#include "shell/shell_start.hpp"

namespace qel {

inline constexpr int kExitOrderly = 0;
inline constexpr int kExitFatal = 101;

using shell::kWebviewArgsVariable;
inline constexpr const char* kWebviewArgs =
    "--autoplay-policy=no-user-gesture-required "
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion";
inline constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

// The monotonic instant recorded as start-up's first act; unset before.
void record_startup_instant();
std::optional<std::chrono::steady_clock::time_point> startup_instant();
// Whole milliseconds since startup_instant, 0 when it is unset.
std::uint64_t millis_since_startup();

// What start-up built for the shell: the running client's state.
struct StartedApp {
  std::filesystem::path data_dir;
  std::filesystem::path activation_path;  // handed to setup for the activation watcher
  LockAttempt instance_lock;              // held until the process ends
  std::shared_ptr<AppServices> services;  // Cfg (defaults), DlSessions, account, runtime...
  std::shared_ptr<Dispatcher> dispatcher;
};

struct StartupHooks {
  // Where the data folder is; app_data_dir when empty.
  std::function<std::filesystem::path()> data_dir;
  // Adopts an update left beside the executable by an earlier run; cannot stop start-up.
  // Empty: update::finish_pending_update for the running executable.
  std::function<void(const std::filesystem::path& data_dir)> finish_pending_update;
  // The subsystems' real services; client_neighbours() when empty.
  std::function<Neighbours()> neighbours;
  // Builds the application context; runs on a thread with an 8 MiB stack and is joined.
  std::function<Status()> build_context;
  // Builds the shell from the description and the context, runs the event loop (setup
  // loads config.json and starts the watcher) and returns the process exit code.
  std::function<int(StartedApp& app)> run_shell;
  // Where the fatal texts go (standard error when null).
  std::ostream* err = nullptr;
};

// Runs start-up and returns the exit code: 0 for the orderly ends (second start, data
// folder or lock failure), 101 for the fatal ones, else what run_shell returns.
int run_client(const StartupHooks& hooks);

// Runs `fn` on a new thread whose stack reserves `stack_bytes` and waits for it. Fails with
// "unable to create thread with 8MiB stack" when the thread cannot be made.
Status run_on_large_stack(const std::function<void()>& fn, std::size_t stack_bytes = kContextStackBytes);

}  // namespace qel
