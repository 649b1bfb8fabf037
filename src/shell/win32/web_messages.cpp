#include "shell/win32/web_messages.hpp"

#include "platform/json_read.hpp"

namespace qel::shell::win32 {

namespace {

// Page ids are counters; anything past what a double carries exactly is not one.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 53) - 1;

}  // namespace

WebMessage route_web_message(std::string_view json) {
  // One flat object: the call itself travels as text.
  auto read = read_json(json, JsonReadLimits{1, true});
  if (!read || !read->is_object()) return {};
  const nlohmann::json& msg = *read;
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return {};
  if (*kind == "invoke") {
    auto id = msg.find("id");
    auto call = msg.find("call");
    if (id == msg.end() || !id->is_number_integer() || call == msg.end() || !call->is_string()) return {};
    const std::int64_t n = id->get<std::int64_t>();
    if (n < 1 || n > kMaxId) return {};
    return InvokeMessage{n, call->get<std::string>()};
  }
  if (*kind == "window") {
    auto action = msg.find("action");
    if (action == msg.end() || !action->is_string()) return {};
    if (auto a = title_bar_action(action->get<std::string>())) return TitleBarMessage{*a};
  }
  return {};
}

std::string web_reply_message(std::int64_t id, std::string_view reply_json) {
  return "{\"id\":" + std::to_string(id) + ",\"reply\":" + std::string(reply_json) + "}";
}

}  // namespace qel::shell::win32
