#include "shell/gtk/page_view.hpp"

#include <string>
#include <string_view>

#include "context/page_api.hpp"
#include "context/page_protocol.hpp"
#include "shell/drag_region_script.hpp"
#include "shell/window_rules.hpp"

namespace qel::shell {

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer ctx_ptr) {
  const auto* ctx = static_cast<const context::AppContext*>(ctx_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(context::kPageOrigin) + "/";
  if (uri.rfind(origin, 0) != 0 || !ctx->pages) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  context::PageAnswer answer = context::answer_page_request(*ctx->pages, path ? path : "/");
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_pages(WebKitWebContext* web, const context::AppContext& ctx) {
  const std::string scheme(context::kPageScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_page_request, const_cast<context::AppContext*>(&ctx),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebKitUserContentManager* make_page_content(const context::AppContext& ctx, WindowMessage on_command,
                                            WindowMessage on_window, gpointer data) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& script : ctx.init_scripts) {
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }
  // The native side is reachable only from the window's own script world, whose scripts run in
  // the top frame of the pages' own documents: no other frame can post a command or a drag.
  const std::string world(context::kWindowScriptWorld);
  const std::string pages(context::kPageAddressPattern);
  const gchar* const allow[] = {pages.c_str(), nullptr};
  for (const std::string& script : {context::window_channel_script(), drag_region_script(DragChannel::WebKit)}) {
    WebKitUserScript* us =
        webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }
  if (on_window) {
    const std::string window_handler(kWindowMessageHandler);
    g_signal_connect(content, ("script-message-received::" + window_handler).c_str(), G_CALLBACK(on_window), data);
    webkit_user_content_manager_register_script_message_handler_in_world(content, window_handler.c_str(),
                                                                         world.c_str());
  }
  const std::string handler(context::kScriptMessageHandler);
  g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_command), data);
  webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str());
  return content;
}

namespace {

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer capability) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view to = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      static_cast<const context::Capability*>(capability)->may_load(to)) {
    return FALSE;  // WebKit goes on
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void keep_to_pages(WebKitWebView* view, const context::Capability& capability) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), const_cast<context::Capability*>(&capability));
}

// The pages paint little and rarely; composited rendering kept GL buffers of about 230 MiB in
// the web process and cost a large share of a core for each repaint without a GPU. The pages
// look the same painted directly. The cache model and the web process's memory-pressure limit
// stay at their defaults: measured idle, neither made the window lighter.
void paint_directly(WebKitWebView* view) {
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

namespace {

// Puts the view's tooltips away for the hold a press starts: the one shown goes, and GTK asks
// the view for none until WebKit names one again.
void hold_tooltips(GtkWidget* view, TooltipHold& hold, double x, double y) {
  hold.press(x, y);
  if (!gtk_widget_get_has_tooltip(view)) return;
  gtk_widget_set_has_tooltip(view, FALSE);
  gtk_widget_trigger_tooltip_query(view);
}

gboolean hold_on_button(GtkWidget* view, GdkEventButton* press, gpointer hold) {
  hold_tooltips(view, *static_cast<TooltipHold*>(hold), press->x_root, press->y_root);
  return FALSE;
}

gboolean hold_on_key(GtkWidget* view, GdkEventKey*, gpointer hold) {
  double x = 0, y = 0;
  gdk_device_get_position_double(gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view))),
                                 nullptr, &x, &y);
  hold_tooltips(view, *static_cast<TooltipHold*>(hold), x, y);
  return FALSE;
}

gboolean follow_pointer(GtkWidget*, GdkEventMotion* motion, gpointer hold) {
  static_cast<TooltipHold*>(hold)->pointer_at(motion->x_root, motion->y_root);
  return FALSE;
}

// WebKit turns the view's tooltips on when it names one for what it found under the pointer
// (and asks GTK to look at once): during a hold that comes here first.
void on_tooltip_named(GtkWidget* view, GParamSpec*, gpointer hold_ptr) {
  auto* hold = static_cast<TooltipHold*>(hold_ptr);
  if (!hold->held() || !gtk_widget_get_has_tooltip(view)) return;
  if (!hold->offer()) gtk_widget_set_has_tooltip(view, FALSE);
}

// A tooltip window takes the clicks that land on it, and a busy window hides it only after the
// click has gone there: the click meant for the page under it is lost. So the toolkit's tooltip
// window takes no input at all, and a click on it lands on what lies under it. GtkWindow gives
// its window the whole input shape back whenever it lays the window out (each new text), so the
// shape is emptied again after each layout and when it shows.
void take_no_input(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  cairo_region_t* nothing = cairo_region_create();
  gdk_window_input_shape_combine_region(gdk, nothing, 0, 0);
  cairo_region_destroy(nothing);
}

void take_no_input_after_layout(GtkWidget* window, GdkRectangle*, gpointer) { take_no_input(window); }
void take_no_input_when_shown(GtkWidget* window, gpointer) { take_no_input(window); }

// The tooltip window exists once GTK asks for a tooltip, before it first shows.
gboolean let_clicks_through_tooltips(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer) {
  static const char* const kThrough = "qel-clicks-through";
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (gtk_window_get_type_hint(GTK_WINDOW(window)) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
        g_object_get_data(G_OBJECT(window), kThrough))
      continue;
    g_object_set_data(G_OBJECT(window), kThrough, GINT_TO_POINTER(1));
    g_signal_connect_after(window, "size-allocate", G_CALLBACK(take_no_input_after_layout), nullptr);
    g_signal_connect_after(window, "realize", G_CALLBACK(take_no_input_when_shown), nullptr);
    g_signal_connect_after(window, "map", G_CALLBACK(take_no_input_when_shown), nullptr);
    take_no_input(window);
  }
  g_list_free(windows);
  return FALSE;  // WebKit answers
}

}  // namespace

void hold_tooltip_over_menus(GtkWidget* view) {
  auto* hold = new TooltipHold;
  g_object_set_data_full(
      G_OBJECT(view), "qel-tooltip-hold", hold, +[](gpointer p) { delete static_cast<TooltipHold*>(p); });
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(hold_on_button), hold);
  g_signal_connect(view, "key-press-event", G_CALLBACK(hold_on_key), hold);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(follow_pointer), hold);
  g_signal_connect(view, "notify::has-tooltip", G_CALLBACK(on_tooltip_named), hold);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(let_clicks_through_tooltips), nullptr);
}

}  // namespace qel::shell
