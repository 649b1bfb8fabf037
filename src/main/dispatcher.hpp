#pragma once
// The one entry through which every page command reaches the native side. Subsystems
// register a handler per command name; the dispatcher matches the name, checks the
// arguments against the command table before anything else happens, and runs the handler
// inline, synchronously or as a task on the async runtime.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "main/command_table.hpp"
#include "main/invocation.hpp"
#include "main/services.hpp"

namespace qel {

// One call with its arguments already checked. The handler settles `resolver` exactly
// once (a task from inside the task, an inline/sync handler before it returns).
struct CommandCall {
  const CommandEntry& command;
  CommandArgs args;
  std::string window;
  Resolver resolver;
  AppServices& app;
};

using CommandHandler = std::function<void(CommandCall call)>;

// Settles the call with `work()` run on a blocking thread: every command that waits on the
// network, the disk or a child goes this way, so waiting never holds a worker that other
// calls need.
template <class Work>
void settle_on_blocking(CommandCall& call, Work work) {
  auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
  auto job = [resolver, work = std::move(work)]() mutable { std::move(*resolver).settle(work()); };
  if (call.app.runtime) {
    call.app.runtime->spawn_blocking(std::move(job));
  } else {
    job();
  }
}

// Answer of a command whose subsystem is not part of this build.
inline constexpr std::string_view kUnavailableText = "此功能在当前版本中尚不可用";

class CommandRegistry {
 public:
  // Fails for a name that is not in the command table or already has a handler.
  Status add(std::string_view name, CommandHandler handler);
  const CommandHandler* find(std::string_view name) const;

 private:
  std::unordered_map<std::string, CommandHandler> handlers_;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppServices> app, CommandRegistry registry);

  // dispatch_command: true for every name in the table (the invocation is consumed and
  // will be settled once); false for any other name, with `inv` left untouched and
  // unsettled (the caller rejects it with not_found_text).
  bool dispatch(Invocation& inv);

  // dispatch, and a not-found rejection for names outside the table.
  void invoke(Invocation inv);

  AppServices& app() { return *app_; }

 private:
  std::shared_ptr<AppServices> app_;
  CommandRegistry registry_;
};

// The shell's rejection for a name that is not a command.
std::string not_found_text(std::string_view name);

// Every handler this build has: core (get_config, set_config) plus the subsystems'.
CommandRegistry build_command_registry();

// Handler registration of each area (one file each).
void register_core_handlers(CommandRegistry& registry);
void register_site_handlers(CommandRegistry& registry);
void register_download_handlers(CommandRegistry& registry);
void register_shell_handlers(CommandRegistry& registry);
void register_update_handlers(CommandRegistry& registry);
void register_join_account_handlers(CommandRegistry& registry);
void register_ai_handlers(CommandRegistry& registry);
void register_ai_local_handlers(CommandRegistry& registry);
void register_join_handlers(CommandRegistry& registry);
void register_diagnostics_handlers(CommandRegistry& registry);
void register_game_directory_handlers(CommandRegistry& registry);

}  // namespace qel
