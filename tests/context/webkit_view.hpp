#pragma once
// A WebKitGTK view that shows the embedded pages as the desktop window does: the page scheme
// answered from the page table with the security policy, the page API injected at document
// start with the window's own command channel and navigation policy, and every command call
// held by the window's replies and handed to `on_call`. For the checks that run the pages in a
// real WebKit on a virtual display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk/glib_post.hpp"
#include "shell/gtk/page_replies.hpp"

namespace qel::test {

// A call's text and the function that answers it, once, from any thread.
using CommandHandler = std::function<void(const std::string& call, shell::PageReplies::Answer answer)>;

// A handler that reads each call as {"cmd", "args"} and answers it at once with `answer`.
inline CommandHandler answer_at_once(nlohmann::json (*answer)(const std::string& cmd, const nlohmann::json& args)) {
  return [answer](const std::string& text, shell::PageReplies::Answer reply) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    const std::string cmd = msg.is_object() ? msg.value("cmd", "") : "";
    const nlohmann::json args = msg.is_object() && msg.contains("args") ? msg["args"] : nlohmann::json::object();
    reply(answer(cmd, args));
  };
}

// The same with the call as the window's replies hold it, its text not copied: for what measures
// or checks large calls the way the window takes them.
using HeldCallHandler = std::function<void(shell::PageReplies::Call call)>;

// Which page paths the view answers as missing (a page without some of its files).
using PageRefusal = std::function<bool(const std::string& path)>;

// Null (with the reason printed) when the application context cannot be built. `replies`
// follows the view and outlives it.
WebKitWebView* make_page_view(shell::PageReplies& replies, CommandHandler on_call, PageRefusal refuse = nullptr);
WebKitWebView* make_page_view_for_held_calls(shell::PageReplies& replies, HeldCallHandler on_call,
                                             PageRefusal refuse = nullptr);

// Shows `view` in an offscreen window and runs the main loop until it is quit, for at most
// `limit_seconds` (then "timed out" is printed).
void run_offscreen(WebKitWebView* view, unsigned limit_seconds);

// The JSON text a webkit_web_view_call_async_javascript_function ended with, printed; a
// discarded value (the reason printed) when the script failed.
nlohmann::json finished_script_json(GObject* view, GAsyncResult* res);
// Whether `got` holds every key of `want` with its value; each difference printed.
bool holds_all(const nlohmann::json& got, const nlohmann::json& want);

// A stand-in configuration as `get_config` answers it: the agreement accepted, the defaults
// otherwise.
nlohmann::json stand_in_config();

// The site as the stand-ins answer `api_request`: the test account signed in, `files` as the
// catalogue, the day's traffic, the online count and the assistant's quota; any other path is
// missing.
nlohmann::json stand_in_site(const std::string& path, const nlohmann::json& files);
// What a quiet start asks besides the configuration and the site, answered as on a machine
// with no game, no local mods and no BeamMP login; nothing for any other command.
std::optional<nlohmann::json> stand_in_start_answer(const std::string& cmd);
// A site answer with `data`, as `api_request` gives it.
nlohmann::json site_ok(nlohmann::json data);

// A page view whose command replies are numbered as the window numbers them (from 1 again for
// every new document): what a check or bench that drives the pages builds first. Lives with the
// process.
WebKitWebView* make_numbered_page_view(CommandHandler on_call, PageRefusal refuse = nullptr);

// Shows `view` in an undecorated window of the client's size at the screen's top left and loads
// the start page.
GtkWidget* show_start_page(WebKitWebView* view, const char* title = nullptr);

// The JSON text a webkit_web_view_call_async_javascript_function ended with; a discarded value
// when the script failed.
nlohmann::json script_json(GObject* view, GAsyncResult* res);

// A check that drives the pages step by step: every 150 ms the probe script runs in the page and
// its JSON answer goes to the current step, which says whether its state holds (it may act
// first); no step is asked while `busy` holds (input still being played). Ends once every step
// held, or after `limit_seconds`, printing the step that did not and what the page showed last.
// A step may end the main loop itself to fail at once.
struct CheckStep {
  const char* what;
  std::function<bool(const nlohmann::json&)> done;
};
struct CheckOutcome {
  bool passed = false;
  nlohmann::json last;  // what the page showed last
};
CheckOutcome run_check_steps(WebKitWebView* view, const char* probe, std::vector<CheckStep> steps,
                             std::function<bool()> busy, unsigned limit_seconds);

// Runs `fn` on the main thread, after what was posted before it (the shell's way back from a
// worker).
using shell::post_to_glib_main;
inline void post_to_main(std::function<void()> fn) { post_to_glib_main(std::move(fn)); }

}  // namespace qel::test
