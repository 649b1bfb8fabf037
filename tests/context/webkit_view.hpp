#pragma once
// A WebKitGTK view that shows the embedded pages as the desktop window does: the page scheme
// answered from the page table with the security policy, the page API injected at document
// start with the window's own command channel and navigation policy, and every command
// message handed to `on_message` (the script message handler with reply). For the checks
// that run the pages in a real WebKit on a virtual display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "shell/gtk/glib_post.hpp"

namespace qel::test {

using CommandHandler = gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);

// Null (with the reason printed) when the application context cannot be built.
WebKitWebView* make_page_view(CommandHandler on_message);

// Shows `view` in an offscreen window and runs the main loop until it is quit, for at most
// `limit_seconds` (then "timed out" is printed).
void run_offscreen(WebKitWebView* view, unsigned limit_seconds);

// The JSON text a webkit_web_view_call_async_javascript_function ended with, printed; a
// discarded value (the reason printed) when the script failed.
nlohmann::json finished_script_json(GObject* view, GAsyncResult* res);
// Whether `got` holds every key of `want` with its value; each difference printed.
bool holds_all(const nlohmann::json& got, const nlohmann::json& want);

// Runs `fn` on the main thread, after what was posted before it (the shell's way back from a
// worker).
using shell::post_to_glib_main;
inline void post_to_main(std::function<void()> fn) { post_to_glib_main(std::move(fn)); }

}  // namespace qel::test
