#pragma once
// The pages' command calls, held on the main thread until their answers come. A call arrives
// as the text the window's channel posts ("<tag>:<call>"); its answer, whatever thread it ends
// on, carries its number and its outcome only, and leaves from the main thread as text: the
// channel's reply function is called in the window's script world with the tag and the
// reply. The window's process makes no JavaScript value of its own for a reply (a value of a
// context of ours, handed to WebKit's reply object, was read by WebKit's own context, another
// virtual machine, and corrupted the allocator's heap; the context WebKit gave the message ends
// soon after it, so a late answer cannot use that one either).
// A page that goes (a new document, an ended web process, a closed window) takes its pending
// calls with it; their answers, when they come, are dropped.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel::shell {

class PageReplies {
 public:
  using Answer = std::function<void(Result<nlohmann::json>)>;
  // Makes the text a settled call is answered with (on the main thread, when it leaves).
  using ReplyText = std::function<std::string(const Result<nlohmann::json>&)>;
  // `post_to_main` hands a job to the main thread without waiting.
  PageReplies(ReplyText text, std::function<void(std::function<void()>)> post_to_main);
  ~PageReplies();
  PageReplies(const PageReplies&) = delete;
  PageReplies& operator=(const PageReplies&) = delete;

  // Answers go to `view`'s page; the pending calls are dropped whenever it commits a new
  // document or loses its web process. Main thread, once.
  void follow(WebKitWebView* view);

  struct Call {
    // The call itself, for the page-call reader: a view into the text as the window's script
    // engine converted it, kept without a copy (a call may be tens of megabytes).
    std::shared_ptr<const char> converted;
    std::string_view text;
    Answer answer;  // settles it once, from any thread
  };
  // Main thread: holds the call in a message of the window's channel. Nothing when the
  // message is not one (nobody could be answered).
  std::optional<Call> hold(WebKitJavascriptResult* message);
  // Main thread: the page is gone; what it still waits for is let go unanswered.
  void drop_pending();
  std::size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel::shell
