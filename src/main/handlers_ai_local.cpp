// Page commands of the assistant's local access: ai_local_status, ai_local_set_enabled,
// ai_local_revoke, ai_local_execute and ai_local_confirm.
#include <memory>

#include "ai_local/local_authorization.hpp"
#include "ai_local/local_commands.hpp"
#include "ai_local/local_confirm.hpp"
#include "ai_local/local_executor.hpp"
#include "ai_local/local_request.hpp"
#include "ai_local/local_scope.hpp"
#include "main/command_table.hpp"
#include "main/dispatcher.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace {

constexpr std::string_view kNotFinishedText = "本机操作未完成";

LocalOperationContext* local_context(const CommandCall& call) {
  auto access = std::dynamic_pointer_cast<LocalAccess>(call.app.neighbours.ai_local);
  return access ? &access->context() : nullptr;
}

// The candidate roots of the configuration as it is now (copied under its lock, which is
// released before the grant's lock is taken).
LocalRoots discovered_roots(const CommandCall& call) {
  if (!call.app.config || !call.app.neighbours.join) return {};
  return discover_local_roots(call.app.config->snapshot(), *call.app.neighbours.join);
}

// Runs `work` on the blocking pool; a task that ends without an answer (it threw, or never
// ran because the runtime stopped) answers kNotFinishedText.
template <class Work>
void settle_local_task(CommandCall& call, Work work) {
  struct Pending {
    Resolver resolver;
    ~Pending() {
      if (resolver.pending()) std::move(resolver).reject(std::string(kNotFinishedText));
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->resolver = std::move(call.resolver);
  auto job = [pending, work = std::move(work)]() mutable {
    Result<nlohmann::json> outcome = Error{std::string(kNotFinishedText)};
    try {
      outcome = work();
    } catch (...) {
    }
    std::move(pending->resolver).settle(std::move(outcome));
  };
  if (call.app.runtime) call.app.runtime->spawn_blocking(std::move(job));
  else job();
}

}  // namespace

void register_ai_local_handlers(CommandRegistry& registry) {
  (void)registry.add("ai_local_status", [](CommandCall call) {
    LocalOperationContext* ctx = local_context(call);
    if (!ctx) return std::move(call.resolver).reject(std::string(kUnavailableText));
    std::move(call.resolver).resolve(local_access_status(*ctx, discovered_roots(call)));
  });

  (void)registry.add("ai_local_set_enabled", [](CommandCall call) {
    LocalOperationContext* ctx = local_context(call);
    if (!ctx || !call.app.account) return std::move(call.resolver).reject(std::string(kUnavailableText));
    std::move(call.resolver)
        .settle(set_local_access(*ctx, *call.app.account, discovered_roots(call), call.args.boolean("enabled"),
                                 call.args.text("scopeIdInput"), call.args.opt_text("mode")));
  });

  (void)registry.add("ai_local_revoke", [](CommandCall call) {
    if (LocalOperationContext* ctx = local_context(call)) (void)revoke_matching_grant(*ctx, call.args.text("grant"));
    std::move(call.resolver).resolve(nullptr);
  });

  (void)registry.add("ai_local_execute", [](CommandCall call) {
    LocalOperationContext* ctx = local_context(call);
    if (!ctx || !call.app.account) return std::move(call.resolver).reject(std::string(kUnavailableText));
    // The request is refused like any other malformed argument, before anything runs.
    auto request = parse_local_request(call.args.json("request"));
    if (!request)
      return std::move(call.resolver).reject("命令 ai_local_execute 的参数 request 无效：" + request.error());
    // The nested path is a path argument like any other: no control character gets through.
    if (request->path && has_control_character(*request->path))
      return std::move(call.resolver).reject(std::string(kBadArgumentText));
    settle_local_task(call,
                      [ctx, account = call.app.account, grant = call.args.text("grant"),
                       request = std::move(*request)]() -> Result<nlohmann::json> {
                        if (auto st = check_local_owner(*ctx, *account); !st) return st.take_error();
                        return execute_local_operation(*ctx, grant, request);
                      });
  });

  (void)registry.add("ai_local_confirm", [](CommandCall call) {
    LocalOperationContext* ctx = local_context(call);
    if (!ctx || !call.app.account) return std::move(call.resolver).reject(std::string(kUnavailableText));
    settle_local_task(call, [ctx, account = call.app.account, grant = call.args.text("grant"),
                             id = call.args.text("operationId"), approved = call.args.boolean("approved")]() {
      if (auto st = check_local_owner(*ctx, *account); !st) return Result<nlohmann::json>(st.take_error());
      return confirm_local_operation(*ctx, grant, id, approved);
    });
  });
}

}  // namespace qel
