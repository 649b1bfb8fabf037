#pragma once
// What start-up hands a desktop shell (GTK or Windows): the configuration, the event sink it
// attaches to, the quit clean-ups, the way into the command dispatcher, the facilities slot
// and the activation watcher. A shell reaches the rest of the client only through these.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "context/page_api.hpp"
#include "core/config.hpp"
#include "core/events.hpp"
#include "platform/result.hpp"
#include "shell/facilities.hpp"
#include "shell/page_commands.hpp"
#include "shell/shell_port.hpp"

namespace qel::shell {

// The environment variable every WebView2 of the process takes its browser arguments from;
// start-up sets it before any webview exists.
inline constexpr const char* kWebviewArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// One page command call as a page sent it.
struct PageCommandCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  bool raw_payload = false;
  std::string window = "main";
  // Settles the page's promise; called exactly once, on any thread.
  std::function<void(Result<nlohmann::json>)> answer;
};

using PostToMain = std::function<void(std::function<void()>)>;

struct ShellStart {
  std::shared_ptr<ConfigStore> config;
  // The client's event sink; a ForwardingEventSink that the shell attaches its pages to.
  std::shared_ptr<EventSink> events;
  QuitHooks quit_hooks;
  // Hands a page call to the command dispatcher.
  std::function<void(PageCommandCall call)> invoke;
  // Registers what the page-command handlers use of the shell.
  std::function<void(std::shared_ptr<ShellFacilities>)> register_facilities;
  // Starts the process-lifetime watcher that brings `windows`' main forward when a second
  // start asks; its requests reach the main thread through `post`.
  std::function<void(std::shared_ptr<WindowPort> windows, PostToMain post)> start_activation_watcher;
  // Whole milliseconds since the process started, for the start-up log lines.
  std::function<std::uint64_t()> millis_since_startup;
};

// Hands a page's call, as read from its text, to the dispatcher; a refused text is answered
// at once with its sentence.
inline void invoke_page_call(const ShellStart& start, Result<context::PageCall> call,
                             std::function<void(Result<nlohmann::json>)> answer) {
  if (!call) {
    answer(call.take_error());
    return;
  }
  PageCommandCall page_call;
  page_call.command = std::move(call->command);
  page_call.args = std::move(call->args);
  page_call.raw_payload = call->raw_payload;
  page_call.answer = std::move(answer);
  start.invoke(std::move(page_call));
}

}  // namespace qel::shell
