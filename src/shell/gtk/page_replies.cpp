/*
 * Matches late answers to the page calls that wait for them. hold() checks a message, files its
 * tag under a fresh number and returns an answer function that knows only that number; settle()
 * later trades the number for the tag and calls the page's reply function. The pending table and
 * the view live in a shared State that answers hold weakly, so one arriving after PageReplies is
 * gone does nothing. The table has no lock: it is touched on the main thread only, and answers
 * from other threads are posted there.
 */
#include "shell/gtk/page_replies.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "context/page_api.hpp"

namespace qel::shell {

namespace {

const std::string kReplyCall = std::string("window.") + std::string(context::kWindowReplyHook) + "(tag, reply);";
const std::string kWindowWorld(context::kWindowScriptWorld);
constexpr std::size_t kLongestTag = 64;

}  // namespace

struct PageReplies::State {
  ReplyText text;
  std::function<void(std::function<void()>)> post_to_main;
  WebKitWebView* view = nullptr;  // cleared by GObject when the view goes
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, std::string> pending;  // number -> the call's tag

  // Removing the entry before replying makes a second answer to the same call find nothing and
  // return.
  void settle(std::uint64_t id, Result<nlohmann::json>& outcome) {
    auto it = pending.find(id);
    if (it == pending.end()) return;  // its page is gone
    const std::string tag = std::move(it->second);
    pending.erase(it);
    if (!view) return;
    std::size_t bytes = 0;
    {
      const std::string reply = text(outcome);
      bytes = reply.size();
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "tag", g_variant_new_string(tag.c_str()));
      g_variant_dict_insert_value(&args, "reply", g_variant_new_string(reply.c_str()));
      // The ended dictionary is a floating variant; sinking it gives a reference of our own, which
      // the unref below releases.
      GVariant* values = g_variant_ref_sink(g_variant_dict_end(&args));
      webkit_web_view_call_async_javascript_function(view, kReplyCall.c_str(), -1, values, kWindowWorld.c_str(),
                                                     nullptr, nullptr, nullptr, nullptr);
      g_variant_unref(values);
    }
    // The block above has already freed the reply text, so only its size is passed on.
    context::release_large_reply(outcome, bytes);
  }
};

PageReplies::PageReplies(ReplyText text, std::function<void(std::function<void()>)> post_to_main)
    : state_(std::make_shared<State>()) {
  state_->text = std::move(text);
  state_->post_to_main = std::move(post_to_main);
}

PageReplies::~PageReplies() {
  state_->pending.clear();
  // Otherwise GObject would write null into the freed State when the view is destroyed later.
  if (state_->view) g_object_remove_weak_pointer(G_OBJECT(state_->view), reinterpret_cast<gpointer*>(&state_->view));
  state_->view = nullptr;
}

std::optional<PageReplies::Call> PageReplies::hold(WebKitJavascriptResult* message) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return std::nullopt;
  std::shared_ptr<const char> raw(jsc_value_to_string(value),
                                  [](const char* text) { g_free(const_cast<char*>(text)); });
  const std::string_view whole = raw ? std::string_view(raw.get()) : std::string_view();
  // The tag goes back as it came: the channel's mark and the page's call number.
  const std::size_t cut = whole.find(':');
  // For "a.7:{}" the cut is 3, giving the tag "a.7" and the call "{}". An empty tag, a missing
  // colon or a tag over 64 characters is refused.
  if (cut == 0 || cut == std::string_view::npos || cut > kLongestTag) return std::nullopt;
  const std::string_view tag = whole.substr(0, cut);
  if (!std::all_of(tag.begin(), tag.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.'; }))
    return std::nullopt;

  // Numbers are not reused after drop_pending(), so an old page's late answer cannot settle a new
  // page's call.
  const std::uint64_t id = ++state_->next;
  state_->pending.emplace(id, std::string(tag));
  std::weak_ptr<State> weak = state_;
  auto post = state_->post_to_main;
  Answer answer = [weak, post, id](Result<nlohmann::json> outcome) {
    // std::function copies what it captures; sharing the outcome keeps a large reply from being
    // copied along.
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
  return Call{std::move(raw), whole.substr(cut + 1), std::move(answer)};
}

void PageReplies::drop_pending() { state_->pending.clear(); }

std::size_t PageReplies::pending() const { return state_->pending.size(); }

void PageReplies::follow(WebKitWebView* view) {
  state_->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&state_->view));
  // Waits for the commit, since until then the old document is still in place and can take its
  // replies.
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
