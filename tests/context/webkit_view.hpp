#pragma once
// A WebKitGTK view that shows the embedded pages as the desktop window does: the page scheme
// answered from the page table with the security policy, the page API injected at document
// start, and every command message handed to `on_message` (the script message handler with
// reply). For the checks that run the pages in a real WebKit on a virtual display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/gtk/glib_post.hpp"

namespace qel::test {

using CommandHandler = gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);

// Null (with the reason printed) when the application context cannot be built.
WebKitWebView* make_page_view(CommandHandler on_message);

// Runs `fn` on the main thread, after what was posted before it (the shell's way back from a
// worker).
using shell::post_to_glib_main;
inline void post_to_main(std::function<void()> fn) { post_to_glib_main(std::move(fn)); }

}  // namespace qel::test
