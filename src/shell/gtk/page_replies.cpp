#include "shell/gtk/page_replies.hpp"

#include <unordered_map>
#include <utility>

#include "context/page_api.hpp"

namespace qel::shell {

struct PageReplies::State {
  ReplyText text;
  std::function<void(std::function<void()>)> post_to_main;
  JSCContext* js = nullptr;  // made on first use, on the main thread
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, WebKitScriptMessageReply*> pending;

  void settle(std::uint64_t id, Result<nlohmann::json>& outcome) {
    auto it = pending.find(id);
    if (it == pending.end()) return;  // its page is gone
    WebKitScriptMessageReply* reply = it->second;
    pending.erase(it);
    if (!js) js = jsc_context_new();
    std::size_t bytes = 0;
    {
      const std::string reply_text = text(outcome);
      bytes = reply_text.size();
      JSCValue* value = jsc_value_new_string(js, reply_text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    webkit_script_message_reply_unref(reply);
    context::release_large_reply(outcome, bytes);
  }

  void drop_pending() {
    auto gone = std::move(pending);
    pending.clear();
    // Finished all the same, so that WebKit never meets a reply nobody settled.
    for (auto& [id, reply] : gone) {
      webkit_script_message_reply_return_error_message(reply, "页面已重新载入");
      webkit_script_message_reply_unref(reply);
    }
  }
};

PageReplies::PageReplies(ReplyText text, std::function<void(std::function<void()>)> post_to_main)
    : state_(std::make_shared<State>()) {
  state_->text = std::move(text);
  state_->post_to_main = std::move(post_to_main);
}

PageReplies::~PageReplies() {
  state_->drop_pending();
  if (state_->js) g_object_unref(state_->js);
  state_->js = nullptr;
}

PageReplies::Answer PageReplies::hold(WebKitScriptMessageReply* reply) {
  const std::uint64_t id = ++state_->next;
  state_->pending.emplace(id, webkit_script_message_reply_ref(reply));
  std::weak_ptr<State> weak = state_;
  auto post = state_->post_to_main;
  return [weak, post, id](Result<nlohmann::json> outcome) {
    auto settled = std::make_shared<Result<nlohmann::json>>(std::move(outcome));
    auto send = [weak, id, settled] {
      if (auto state = weak.lock()) state->settle(id, *settled);
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      send();
    } else {
      post(std::move(send));
    }
  };
}

void PageReplies::drop_pending() { state_->drop_pending(); }

std::size_t PageReplies::pending() const { return state_->pending.size(); }

void PageReplies::follow(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageReplies*>(self)->drop_pending();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<PageReplies*>(self)->drop_pending();
                   }),
                   this);
}

}  // namespace qel::shell
