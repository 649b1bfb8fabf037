// Page commands of the assistant: the agent runtime's tasks (dsh_run, dsh_reply,
// dsh_cancel).
#include <memory>

#include "dsh_runtime/dsh_tasks.hpp"
#include "main/assistant_tasks.hpp"
#include "main/dispatcher.hpp"

namespace qel {

namespace {

// The agent tasks (kept by the account keeper's assistant service) and the runtime
// payloads this executable carries (registered by the client and the page host).
struct DshParts {
  std::shared_ptr<AssistantTasks> owner;
  DshTasks* tasks = nullptr;
  std::shared_ptr<DshPayloads> payloads;
};

DshParts dsh_parts(const CommandCall& call) {
  auto owner = std::dynamic_pointer_cast<AssistantTasks>(call.app.neighbours.ai);
  return {owner, owner ? &owner->dsh() : nullptr, call.app.state.get<DshPayloads>()};
}

void register_dsh_handlers(CommandRegistry& registry) {
  (void)registry.add("dsh_run", [](CommandCall call) {
    auto parts = dsh_parts(call);
    if (!parts.tasks) return std::move(call.resolver).reject(std::string(kUnavailableText));
    auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
    // The task waits on its child for up to 25 minutes: it runs on the blocking pool.
    call.app.runtime->spawn_blocking([resolver, parts, data_dir = call.app.data_dir, account = call.app.account,
                                      events = call.app.events, runtime = call.app.runtime,
                                      args = std::move(call.args)] {
      DshTaskEnv env;
      env.account = account.get();
      env.prepare = [data_dir, payloads = parts.payloads]() -> Result<DshRuntimePaths> {
        if (!payloads) return fail("无法准备内置 DSH");
        return prepare_dsh_runtime(data_dir, *payloads);
      };
      env.run_blocking = [runtime](std::function<void()> work) { runtime->spawn_blocking(std::move(work)); };
      env.emit = [events](const nlohmann::json& payload) {
        events->emit(event::kDshEvent, payload);
        return true;
      };
      std::move(*resolver).settle(parts.tasks->run(env, args.text("requestId"), args.json("messages"),
                                                   args.text("mode"), args.text("ownerUid")));
    });
  });

  (void)registry.add("dsh_reply", [](CommandCall call) {
    auto parts = dsh_parts(call);
    if (!parts.tasks) return std::move(call.resolver).reject(std::string(kUnavailableText));
    Status st = parts.tasks->reply(*call.app.account, call.args.text("requestId"), call.args.text("callId"),
                                   call.args.opt_json("result").value_or(nullptr), call.args.opt_text("error"));
    if (st) return std::move(call.resolver).resolve(nullptr);
    std::move(call.resolver).reject(st.error());
  });

  (void)registry.add("dsh_cancel", [](CommandCall call) {
    if (auto tasks = dsh_parts(call).tasks) tasks->cancel(call.args.text("requestId"));
    std::move(call.resolver).resolve(nullptr);
  });
}

}  // namespace

void register_ai_handlers(CommandRegistry& registry) {
  register_dsh_handlers(registry);
}

}  // namespace qel
