#pragma once
// The pages' messages over the WebView2 channel. A page posts one flat object: a command
// call {"kind":"invoke","id":N,"call":"<the call's JSON text>"} or a title-bar press
// {"kind":"window","action":"move"|"maximize"}. The reply to call N goes back as
// {"id":N,"reply":<reply>}. Anything else is dropped.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "shell/win32/window_frame.hpp"

namespace qel::shell::win32 {

struct InvokeMessage {
  std::int64_t id = 0;
  std::string call;  // read by the page-call reader with its own limits
  bool operator==(const InvokeMessage&) const = default;
};
struct TitleBarMessage {
  TitleBarAction action;
  bool operator==(const TitleBarMessage&) const = default;
};
using WebMessage = std::variant<std::monostate, InvokeMessage, TitleBarMessage>;

// `json` is the message as WebView2 hands it over (its JSON form).
WebMessage route_web_message(std::string_view json);

// The reply message for call `id`; `reply_json` is the reply's JSON text.
std::string web_reply_message(std::int64_t id, std::string_view reply_json);

}  // namespace qel::shell::win32
