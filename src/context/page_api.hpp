#pragma once
// The page API injected into every page before its own scripts: `window.__SHELL__` with
// exactly `core.invoke` and `event.listen`. The API is the same everywhere; only the transport
// that carries calls and events differs between the desktop window and the page host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel::context {

enum class PageTransport {
  // Desktop window: calls go to the script message handler kScriptMessageHandler (in
  // kWindowScriptWorld, through window_channel_script) as "<tag>:<call>"; the reply, the text
  // of page_reply_json, comes back through kWindowReplyHook(tag, reply) called in that world.
  // Events arrive by evaluating event_delivery_script in the page.
  WebKitMessages,
  // Page host: POST /invoke and a streamed GET /events on the page's own origin, with the
  // X-Qel-Token header. The token comes from the address fragment "#qel-token=..." the page is
  // opened with (never sent to the server) and is kept in session storage for reloads.
  PageHost,
  // Windows desktop window: calls are posted over the WebView2 message channel as
  // {"kind":"invoke","id":N,"call":"<text>"} and answered by the message {"id":N,"reply":...};
  // events arrive by evaluating event_delivery_script, as in the WebKit window.
  WebView2Messages,
};

inline constexpr std::string_view kScriptMessageHandler = "qel";
// The function, in kWindowScriptWorld, the native side calls with a call's tag and its reply.
inline constexpr std::string_view kWindowReplyHook = "__qelReply";
// The function the native side calls to hand an event to the page.
inline constexpr std::string_view kEventHook = "__qelDeliverEvent";
// Fragment key that hands the page host's token to the page.
inline constexpr std::string_view kTokenFragmentKey = "qel-token";

std::string page_api_script(PageTransport transport);

// The WebKit window's own script world. Its message handlers exist there only, and its
// scripts are injected into the top frame of the pages' own documents only: no other frame's
// script (an embedded or a foreign document) can post to the native side.
inline constexpr std::string_view kWindowScriptWorld = "qel-window";
// The pages' documents, as WebKit's address pattern for where the window's scripts go.
inline constexpr std::string_view kPageAddressPattern = "qel://app/*";
// Runs in kWindowScriptWorld: hands the page API's calls to kScriptMessageHandler and the
// replies that come through kWindowReplyHook back to the page.
std::string window_channel_script();

// {"ok":true,"value":...} or {"ok":false,"error":sentence}.
nlohmann::json page_reply(const Result<nlohmann::json>& outcome);
// The reply as text; never throws. Bytes that are not UTF-8 become U+FFFD, so every
// call gets its answer.
std::string page_reply_json(const Result<nlohmann::json>& outcome);
// The same with "after": how many events the transport had numbered when the reply left, so
// the page hands the reply out only after those events.
nlohmann::json page_reply(const Result<nlohmann::json>& outcome, std::uint64_t after);
std::string page_reply_json(const Result<nlohmann::json>& outcome, std::uint64_t after);
// Once a reply of `reply_bytes` has left: a large one (a whole catalogue) drops its value and
// hands the freed heap back to the system, so an idle window does not keep the peak of
// every refresh.
void release_large_reply(Result<nlohmann::json>& settled, std::size_t reply_bytes);

// One call as a page sends it: {"cmd": name, "args": object or null}.
struct PageCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  bool raw_payload = false;  // args present but not an object: no command accepts that
};
// Reads a call from the page's text with the outside-JSON limits (depth, duplicate keys);
// a refused text gets the sentence to reject the call with.
Result<PageCall> read_page_call(std::string_view text);
inline constexpr std::string_view kBadCallText = "命令格式无效";
inline constexpr std::string_view kTooDeepCallText = "命令参数嵌套过深，未执行";
inline constexpr std::string_view kDuplicateKeyCallText = "命令参数含有重复的键，未执行";

// Script that hands one event to the page's listeners; `seq` numbers it (from 1 for each
// document the window loads).
std::string event_delivery_script(std::string_view name, const nlohmann::json& payload);
std::string event_delivery_script(std::string_view name, const nlohmann::json& payload, std::uint64_t seq);

// The desktop window's numbering of events and replies; used on the main thread only, where
// events reach the page and replies leave in the order they are made.
class WindowEventNumbers {
 public:
  std::string delivery_script(std::string_view name, const nlohmann::json& payload) {
    return event_delivery_script(name, payload, ++numbered_);
  }
  std::string reply_json(const Result<nlohmann::json>& outcome) const { return page_reply_json(outcome, numbered_); }
  // A newly loaded document counts from 1 again.
  void restart() { numbered_ = 0; }

 private:
  std::uint64_t numbered_ = 0;
};

// One event on the page host's stream: {"event","payload","seq"}; the stream opens with
// {"seq"} alone, the number of events sent before it.
nlohmann::json event_stream_message(std::string_view name, const nlohmann::json& payload, std::uint64_t seq);

}  // namespace qel::context
