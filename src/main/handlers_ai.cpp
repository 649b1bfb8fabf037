// Page commands of the assistant: the agent runtime's tasks (dsh_run, dsh_reply, dsh_cancel),
// the answer stream from the site's AI service and the protected chat history.
#include <memory>

#include "ai_history/history_store.hpp"
#include "dsh_runtime/dsh_tasks.hpp"
#include "main/assistant_state.hpp"
#include "main/dispatcher.hpp"
#include "shell/facilities.hpp"

namespace qel {

namespace {

// The assistant's state, kept by the account keeper; null in a build without it.
std::shared_ptr<AssistantState> assistant(const CommandCall& call) {
  return std::dynamic_pointer_cast<AssistantState>(call.app.neighbours.ai);
}

// The agent tasks and the runtime payloads this executable carries (registered by the client
// and the page host).
struct DshParts {
  std::shared_ptr<AssistantState> owner;
  DshTasks* tasks = nullptr;
  std::shared_ptr<DshPayloads> payloads;
};

DshParts dsh_parts(const CommandCall& call) {
  auto owner = assistant(call);
  return {owner, owner ? &owner->dsh() : nullptr, call.app.state.get<DshPayloads>()};
}

void register_dsh_handlers(CommandRegistry& registry) {
  (void)registry.add("dsh_run", [](CommandCall call) {
    auto parts = dsh_parts(call);
    if (!parts.tasks) return std::move(call.resolver).reject(std::string(kUnavailableText));
    // The task waits on its child for up to 25 minutes: it runs on the blocking pool.
    settle_on_blocking(call, [parts, data_dir = call.app.data_dir, account = call.app.account, events = call.app.events,
                              runtime = call.app.runtime, args = std::move(call.args)] {
      DshTaskEnv env;
      env.account = account.get();
      env.prepare = [data_dir, payloads = parts.payloads]() -> Result<DshRuntimePaths> {
        if (!payloads) return fail("无法准备内置 DSH");
        return prepare_dsh_runtime(data_dir, *payloads);
      };
      env.run_blocking = [runtime](std::function<void()> work) { runtime->spawn_blocking(std::move(work)); };
      env.emit = [events](const nlohmann::json& payload) { return events && events->emit(event::kDshEvent, payload); };
      return parts.tasks->run(env, args.text("requestId"), args.json("messages"), args.text("mode"),
                              args.text("ownerUid"));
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

std::string text_member(const nlohmann::json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HistoryEnv history_env(const CommandCall& call, AssistantState& state) {
  return HistoryEnv{call.app.data_dir, call.app.account.get(), &state.history_lock(), std::nullopt};
}

// The save dialog of the desktop window, on the main thread; without one the choice is
// "closed without a choice".
ExportLocationPicker export_picker(const CommandCall& call) {
  auto f = call.app.state.get<shell::ShellFacilities>();
  return [f]() -> std::optional<std::filesystem::path> {
    if (!f || !f->dialogs) return std::nullopt;
    std::optional<std::filesystem::path> chosen;
    auto ask = [&] { chosen = f->dialogs->pick_save_file("岚途客会话备份.json", "会话备份", {"json"}); };
    if (f->run_on_main) {
      if (!f->run_on_main(ask)) return std::nullopt;
    } else {
      ask();
    }
    return chosen;
  };
}

void register_stream_handlers(CommandRegistry& registry) {
  (void)registry.add("ai_stream", [](CommandCall call) {
    auto state = assistant(call);
    if (!state) return std::move(call.resolver).reject(std::string(kUnavailableText));
    auto config = call.app.config;
    AiStreamEnv env;
    env.account = call.app.account.get();
    env.auth_token = [config]() -> std::string {
      if (!config) return {};
      auto locked = config->lock();
      return text_member(locked.value(), "authToken");
    };
    env.requests = &state->streams();
    env.events = call.app.events.get();
    // The stream waits on the network for minutes: it runs on the blocking pool. The shared
    // states the raw pointers of `env` point into stay alive with the job.
    settle_on_blocking(call,
                       [state, config, account = call.app.account, events = call.app.events, env = std::move(env),
                        body = call.args.json("body")]() mutable -> Result<nlohmann::json> {
                         Status outcome = ai_stream(body, env);
                         if (!outcome) return outcome.take_error();
                         return nlohmann::json(nullptr);
                       });
  });

  (void)registry.add("ai_cancel", [](CommandCall call) {
    if (auto state = assistant(call)) ai_cancel(state->streams(), call.args.text("requestId"));
    std::move(call.resolver).resolve(nullptr);
  });
}

void register_history_handlers(CommandRegistry& registry) {
  (void)registry.add("ai_history_load", [](CommandCall call) {
    auto state = assistant(call);
    if (!state) return std::move(call.resolver).reject(std::string(kUnavailableText));
    std::move(call.resolver).settle(ai_history_load(history_env(call, *state), call.args.text("ownerUid")));
  });
  (void)registry.add("ai_history_save", [](CommandCall call) {
    auto state = assistant(call);
    if (!state) return std::move(call.resolver).reject(std::string(kUnavailableText));
    std::move(call.resolver)
        .settle(ai_history_save(history_env(call, *state), call.args.text("ownerUid"), call.args.json("envelope")));
  });
  (void)registry.add("ai_history_export", [](CommandCall call) {
    auto state = assistant(call);
    if (!state) return std::move(call.resolver).reject(std::string(kUnavailableText));
    std::move(call.resolver)
        .settle(ai_history_export(history_env(call, *state), call.args.text("ownerUid"), call.args.json("envelope"),
                                  export_picker(call)));
  });
}

}  // namespace

void register_ai_handlers(CommandRegistry& registry) {
  register_dsh_handlers(registry);
  register_stream_handlers(registry);
  register_history_handlers(registry);
}

}  // namespace qel
