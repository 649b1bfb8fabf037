#pragma once
// What makes a WebKit view the window's page view: the pages served on their own scheme, the
// page API in the pages' top frame, the window's own script world with the command channel and
// the drag region, and a navigation policy that keeps the view on the pages.
#include <webkit2/webkit2.h>

#include "context/app_context.hpp"

namespace qel::shell {

// A message from the window's own script world: a command call or a drag press.
using WindowMessage = void (*)(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);

// Serves the pages of `ctx` on the pages' scheme in every view of `web`: an address of the
// pages' origin gets its embedded page, anything else "not found". `ctx` outlives `web`.
void serve_pages(WebKitWebContext* web, const context::AppContext& ctx);

// A new content manager (the caller's reference) whose command calls go to `on_command` (for
// PageReplies::hold) and whose drag presses go to `on_window` (none when null), both with `data`.
WebKitUserContentManager* make_page_content(const context::AppContext& ctx, WindowMessage on_command,
                                            WindowMessage on_window, gpointer data);

// Only the pages' own documents load in `view`, in any frame: a link, a form or a script that
// would take a frame anywhere else is refused (outside addresses open through open_external).
// `capability` outlives the view.
void keep_to_pages(WebKitWebView* view, const context::Capability& capability);

// `view` paints the pages directly, without GL.
void paint_directly(WebKitWebView* view);

// The pages draw their own menus and dialogs, often under the pointer, and WebKit's tooltip for
// what was there before would show over them until WebKit looks under the pointer again, late on
// a busy machine: any press of a button or key in the view puts its tooltips away until WebKit
// names one after the pointer has moved from the press (TooltipHold). And a tooltip that does
// show never takes a click: the click lands on the page under it.
void hold_tooltip_over_menus(GtkWidget* view);

}  // namespace qel::shell
