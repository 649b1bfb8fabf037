#pragma once
// The pages' command replies, held on the main thread until their answers come. WebKit's
// reply objects are touched on the main thread only, and an answer, whatever thread it ends
// on, carries nothing of WebKit's or JavaScriptCore's: its number and its outcome. The
// reply's value is made in a JavaScript context the holder keeps for its own life, never in
// the one a message came with (WebKit drops that one soon after; a late answer that held it
// ended its virtual machine on the main thread, which crashed the process).
// A page that goes (a new document, an ended web process, a closed window) takes its pending
// replies with it; their answers, when they come, are dropped.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

  // Main thread: holds `reply` for its page and gives the function that settles it, once,
  // from any thread.
  Answer hold(WebKitScriptMessageReply* reply);
  // Main thread: the page is gone; what it still waits for is let go unanswered.
  void drop_pending();
  // Drops the pending replies whenever `view` commits a new document or loses its web process.
  void follow(WebKitWebView* view);
  std::size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel::shell
