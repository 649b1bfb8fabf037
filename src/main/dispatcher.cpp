#include "main/dispatcher.hpp"

#include <utility>

namespace qel {

Status CommandRegistry::add(std::string_view name, CommandHandler handler) {
  if (!find_command(name)) return Error{"not a command: " + std::string(name)};
  auto [it, inserted] = handlers_.emplace(std::string(name), std::move(handler));
  (void)it;
  if (!inserted) return Error{"command registered twice: " + std::string(name)};
  return {};
}

const CommandHandler* CommandRegistry::find(std::string_view name) const {
  auto it = handlers_.find(std::string(name));
  return it == handlers_.end() ? nullptr : &it->second;
}

Dispatcher::Dispatcher(std::shared_ptr<AppServices> app, CommandRegistry registry)
    : app_(std::move(app)), registry_(std::move(registry)) {}

namespace {

// Checks the arguments, then hands the call to its handler (or answers that the feature is
// not part of this build). Runs on the calling thread or inside the command's task.
void run_command(AppServices& app, const CommandEntry& command, const CommandHandler* handler, Invocation inv) {
  // Arguments first: a refused call has no effect at all.
  if (auto st = validate_args(command, inv.args, inv.raw_payload); !st) {
    std::move(inv.resolver).reject(st.error());
    return;
  }
  if (!handler || !*handler) {
    std::move(inv.resolver).reject(std::string(kUnavailableText));
    return;
  }
  try {
    (*handler)(
        CommandCall{command, CommandArgs(std::move(inv.args)), std::move(inv.window), std::move(inv.resolver), app});
  } catch (...) {
    // Nothing is thrown across a command; the moved resolver, if still unsettled, has
    // rejected the call while the handler's frame unwound.
  }
}

}  // namespace

std::string not_found_text(std::string_view name) { return "未找到命令：" + std::string(name); }

bool Dispatcher::dispatch(Invocation& inv) {
  const CommandEntry* command = find_command(inv.command);
  if (!command) return false;
  const CommandHandler* handler = registry_.find(command->name);
  if (command->kind != CommandKind::Task) {
    run_command(*app_, *command, handler, std::move(inv));
    return true;
  }
  // The task owns the invocation, a copy of the handler and the services, so it does not
  // depend on the dispatcher outliving it.
  auto owned = std::make_shared<Invocation>(std::move(inv));
  CommandHandler copy = handler ? *handler : CommandHandler{};
  app_->runtime->spawn([app = app_, command, copy = std::move(copy), owned] {
    run_command(*app, *command, copy ? &copy : nullptr, std::move(*owned));
  });
  return true;
}

void Dispatcher::invoke(Invocation inv) {
  if (!dispatch(inv)) std::move(inv.resolver).reject(not_found_text(inv.command));
}

CommandRegistry build_command_registry() {
  CommandRegistry registry;
  register_core_handlers(registry);
  register_site_handlers(registry);
  register_download_handlers(registry);
  register_shell_handlers(registry);
  register_update_handlers(registry);
  register_join_account_handlers(registry);
  register_ai_handlers(registry);
  register_ai_local_handlers(registry);
  register_join_handlers(registry);
  register_diagnostics_handlers(registry);
  register_game_directory_handlers(registry);
  return registry;
}

}  // namespace qel
