#include "shell/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
// Xlib names its int type Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "context/page_api.hpp"
#include "context/page_protocol.hpp"
#include "core/log.hpp"
#include "platform/env.hpp"
#include "shell/autostart.hpp"
#include "shell/facilities.hpp"
#include "shell/gtk/dev_site.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/file_clipboard.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/launcher.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/page_replies.hpp"
#include "shell/gtk/page_view.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/window_frame.hpp"
#include "shell/gtk/window_requests.hpp"
#include "shell/page_call_reader.hpp"
#include "shell/page_commands.hpp"
#include "shell/shell_start.hpp"
#include "shell/startup_reveal.hpp"
#include "shell/window_rules.hpp"

namespace qel::shell {

namespace {

constexpr const char* kTitle = "岚途客下载站";
constexpr const char* kBackdropTitle = "岚途客下载站启动背景";

// The backdrop has no page; the nearest GTK look to a blur-behind is a dim veil.
gboolean paint_backdrop(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0.07, 0.09, 0.12, 0.72);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return TRUE;
}

// The page-less window behind main during the reveal: never focused, no taskbar button.
GtkWidget* make_backdrop_window() {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), kBackdropTitle);
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_UTILITY);
  // Window managers that honour it keep the backdrop under main whatever else happens.
  gtk_window_set_keep_below(GTK_WINDOW(w), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(w), 104, 104);
  gtk_window_move(GTK_WINDOW(w), -32000, -32000);
  use_rgba_visual(w);
  g_signal_connect(w, "draw", G_CALLBACK(paint_backdrop), nullptr);
  g_signal_connect(w, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_widget_realize(w);
  return w;
}

}  // namespace

// The toolkit side of every window request. Lives for the whole process; all methods run
// on the main thread.
class GtkShell final : public WindowPort, public EventSink {
 public:
  GtkShell(const ShellStart& start, const context::AppContext& ctx)
      : start_(start),
        ctx_(ctx),
        replies_([this](const Result<nlohmann::json>& outcome) { return event_numbers_.reply_json(outcome); },
                 post_to_main) {}

  Status build_main();
  Status build_tray(GdkPixbuf* icon) {
    TrayHandlers handlers{[this](std::string_view id) { handle_tray_menu(*this, id, quit_hooks()); },
                          [this] { handle_tray_click(*this); }};
    auto made = create_tray_icon(icon, kTitle, std::move(handlers));
    if (!made) return made.take_error();
    tray_ = *made;
    return {};
  }
  GdkPixbuf* load_icon() { return ctx_.pages ? icon_from_asset(*ctx_.pages, ctx_.default_icon_key) : nullptr; }
  void load_start_page() {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webview_), std::string(context::kStartUrl).c_str());
  }
  int exit_code() const { return exit_code_; }
  GtkWindow* main_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  void set_icon(GdkPixbuf* icon) { gtk_window_set_icon(GTK_WINDOW(window_), icon); }
  // The window paints the start-up logo itself from the icon until the pages' start-up look
  // takes over, so that it can be shown at once instead of after the web process has started
  // and the page has loaded.
  void paint_logo_until_page(GdkPixbuf* icon) {
    const int side = static_cast<int>(kLogoSize) * gtk_widget_get_scale_factor(window_);
    drop_logo();
    logo_ = gdk_pixbuf_scale_simple(icon, side, side, GDK_INTERP_HYPER);
    gtk_widget_queue_draw(window_);
  }
  void close_all() {
    (void)destroy_backdrop();
    if (tray_) app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
    if (window_) {
      GtkWidget* w = window_;
      window_ = nullptr;
      webview_ = nullptr;
      page_open_ = false;
      replies_.drop_pending();
      gtk_widget_destroy(w);
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  const QuitHooks& quit_hooks() const { return start_.quit_hooks; }
  std::uint64_t millis_since_startup() const { return start_.millis_since_startup(); }

  // WindowPort
  bool has_main() override { return window_ != nullptr; }
  Status show_main() override {
    if (!window_) return fail(kNoMainWindow);
    show_window_without_focus(window_);
    return {};
  }
  bool main_visible() override { return window_ && gtk_widget_get_visible(window_); }
  void hide_main() override {
    if (window_) hide_window(window_);
  }
  void focus_main() override {
    if (window_) focus_window(window_);
  }
  void unminimize_main() override {
    if (window_) unminimize_window(window_);
  }
  void minimize_main() override {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
  }
  void maximize_main() override {
    if (window_) gtk_window_maximize(GTK_WINDOW(window_));
  }
  void unmaximize_main() override {
    if (window_) gtk_window_unmaximize(GTK_WINDOW(window_));
  }
  std::optional<bool> main_maximized() override {
    if (!window_) return std::nullopt;
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
  }
  std::optional<bool> main_minimized() {
    if (!window_) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return std::nullopt;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<double> main_scale() override {
    if (!window_) return fail(kNoMainWindow);
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  Result<PixelSize> main_inner_size() override {
    if (!window_) return fail(kNoMainWindow);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const int s = gtk_widget_get_scale_factor(window_);
    return PixelSize{w * s, h * s};
  }
  Result<ScreenRect> main_outer_rect() override {
    if (!window_) return fail(kNoMainWindow);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const int s = gtk_widget_get_scale_factor(window_);
    return ScreenRect{x * s, y * s, w * s, h * s};
  }
  Result<ScreenRect> main_host_rect() override {
    if (!window_ || !webview_) return fail(kNoMainWebview);
    auto outer = main_outer_rect();
    if (!outer) return outer;
    auto view = main_viewport();
    if (!view) return view.take_error();
    int dx = 0, dy = 0;
    if (gtk_widget_get_realized(webview_)) gtk_widget_translate_coordinates(webview_, window_, 0, 0, &dx, &dy);
    const int s = gtk_widget_get_scale_factor(window_);
    return ScreenRect{outer->x + dx * s, outer->y + dy * s, view->width, view->height};
  }
  Result<PixelSize> main_viewport() override {
    if (!window_ || !webview_) return fail(kNoMainWebview);
    const int s = gtk_widget_get_scale_factor(window_);
    // Before the first allocation the page area is the window's requested size.
    if (!gtk_widget_get_mapped(window_)) {
      auto inner = main_inner_size();
      return inner;
    }
    GtkAllocation a;
    gtk_widget_get_allocation(webview_, &a);
    return PixelSize{a.width * s, a.height * s};
  }
  Status set_main_region(const std::optional<RoundRegion>& region) override {
    if (!window_) return fail(kNoMainWindow);
    // The clip changes only once the pages drive the start-up look; from then on they paint
    // the logo.
    drop_logo();
    shape_window(window_, region);
    return {};
  }
  void apply_frame_style(bool) override {}  // undecorated: no system frame to restyle
  void set_main_accent(Accent) override {}  // no composition effect on this toolkit
  bool main_frame_styles_present() override { return window_ && gtk_window_get_decorated(GTK_WINDOW(window_)); }
  Status set_webview_follows_window(bool) override {
    // The page area is packed into the window and always fills it.
    if (!webview_) return fail(kNoMainWebview);
    return {};
  }
  Status set_main_min_size(int width, int height) override {
    if (!window_) return fail(kNoMainWindow);
    GdkGeometry g{};
    g.min_width = width;
    g.min_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    return {};
  }
  Status set_main_resizable(bool resizable) override {
    if (!window_) return fail(kNoMainWindow);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
    // The fixed start-up size came from the page's size request; from now on the window's
    // own size rules, starting from the current one.
    if (resizable) gtk_widget_set_size_request(webview_, -1, -1);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return {};
  }
  bool begin_resize_drag(ResizeEdge edge) override {
    if (!window_ || !gtk_window_get_resizable(GTK_WINDOW(window_)) || !gtk_widget_get_visible(window_)) return false;
    return begin_window_resize_drag(window_, edge);
  }
  bool begin_move_drag() override {
    if (!window_ || !gtk_widget_get_visible(window_)) return false;
    return begin_window_move_drag(window_);
  }

  bool has_backdrop() override { return backdrop_ != nullptr; }
  Status create_backdrop() override {
    backdrop_ = make_backdrop_window();
    return {};
  }
  Result<bool> prepare_backdrop() override {
    if (!backdrop_) return fail(kNoBackdrop);
    return false;  // no system-rounded corners here: each frame gets its own region
  }
  Status set_backdrop_region(const std::optional<RoundRegion>& region) override {
    if (!backdrop_) return fail(kNoBackdrop);
    shape_window(backdrop_, region);
    return {};
  }
  Status place_backdrop(const ScreenRect& r) override {
    if (!backdrop_ || !window_) return fail(kNoBackdrop);
    const int s = gtk_widget_get_scale_factor(window_);
    const int w = std::max(1, r.width / s), h = std::max(1, r.height / s);
    gtk_widget_set_size_request(backdrop_, w, h);
    gtk_window_resize(GTK_WINDOW(backdrop_), w, h);
    gtk_window_move(GTK_WINDOW(backdrop_), r.x / s, r.y / s);
    if (!gtk_widget_get_visible(backdrop_)) gtk_widget_show(backdrop_);
    // Right behind main where the window system lets us; otherwise it stays where it is.
    GdkWindow* back = gtk_widget_get_window(backdrop_);
    GdkWindow* front = gtk_widget_get_window(window_);
    if (back && front) {
      GdkDisplay* display = gtk_widget_get_display(window_);
      if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_error_trap_push(display);
      gdk_window_restack(back, front, FALSE);
      if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_error_trap_pop_ignored(display);
    }
    return {};
  }
  Status hide_backdrop() override {
    if (backdrop_) gtk_widget_hide(backdrop_);
    return {};
  }
  bool backdrop_frame_styles_present() override { return backdrop_ && gtk_window_get_decorated(GTK_WINDOW(backdrop_)); }
  Status destroy_backdrop() override {
    if (backdrop_) {
      GtkWidget* w = backdrop_;
      backdrop_ = nullptr;
      gtk_widget_destroy(w);
    }
    return {};
  }

  // Events are numbered on the main thread, in the order they reach the page; replies are
  // sent from the main thread too and carry the count so far. False while no page is loaded
  // (the window is gone or its web process ended), so nobody waits for an answer in vain.
  bool emit(std::string_view name, const nlohmann::json& payload) override {
    if (!page_open_) return false;
    auto event = std::make_shared<std::pair<std::string, nlohmann::json>>(std::string(name), payload);
    auto deliver = [this, event] {
      if (!webview_) return;
      const std::string script = event_numbers_.delivery_script(event->first, event->second);
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(webview_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    };
    if (on_main_thread()) {
      deliver();
    } else {
      post_to_main(deliver);
    }
    return true;
  }
  void request_exit(int code) override {
    exit_code_ = code;
    post_to_main(quit_main_loop);
  }

 private:
  void drop_logo() {
    if (!logo_) return;
    g_object_unref(logo_);
    logo_ = nullptr;
    if (window_) gtk_widget_queue_draw(window_);
  }
  static gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer self_ptr) {
    paint_main_window(w, cr, static_cast<GtkShell*>(self_ptr)->logo_);
    return FALSE;
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  static void on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);

  ShellStart start_;
  const context::AppContext& ctx_;
  GtkWidget* window_ = nullptr;
  GtkWidget* webview_ = nullptr;
  GtkWidget* backdrop_ = nullptr;
  GdkPixbuf* logo_ = nullptr;  // the start-up logo the window paints until the pages do
  AppIndicator* tray_ = nullptr;
  int exit_code_ = 0;
  context::WindowEventNumbers event_numbers_;
  PageReplies replies_;                 // the pages' calls still waiting for their answers
  PageCallReader calls_{post_to_main};  // the pages' calls on their way to the dispatcher
  std::atomic<bool> page_open_{false};  // a document is loaded in a live web process
};

// Every call is answered, later or at once, through the replies that hold it.
void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  std::optional<PageReplies::Call> call = self->replies_.hold(message);
  if (!call) return;
  const char* uri = self->webview_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->webview_)) : nullptr;
  if (!uri || !self->ctx_.capability.allows("main", uri)) {
    call->answer(fail("此页面无权调用本地命令"));
    return;
  }
  // A large call is read beside the main loop; every call is handed on from it, in its turn.
  self->calls_.take(call->text.size(), [start = &self->start_, converted = std::move(call->converted),
                                        text = call->text, answer = std::move(call->answer)]() mutable {
    auto read = std::make_shared<Result<context::PageCall>>(context::read_page_call(text));
    converted.reset();  // the text goes as soon as it is read
    return std::function<void()>(
        [start, read, answer]() mutable { invoke_page_call(*start, std::move(*read), std::move(answer)); });
  });
}

// The drag region's presses, from the window's own script (not a page command).
void GtkShell::on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* uri = self->webview_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->webview_)) : nullptr;
  if (!uri || !self->ctx_.capability.allows("main", uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  drag_region_press(*self, text ? text : "");
  g_free(text);
}

// The web process ended under the pages (a crash in the graphics driver was seen once). The
// native side keeps running, downloads included; the pages load again, and their start shows
// the window in the state they restore.
void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  write_log_line("startup.log", std::string("native: web process ") + why + "; reloading the pages +" +
                                    std::to_string(self->millis_since_startup()) + "ms");
  self->page_open_ = false;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->webview_) return;
  self->load_start_page();
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  // A new document numbers its events from 1 again.
  if (event == WEBKIT_LOAD_COMMITTED) {
    static_cast<GtkShell*>(self_ptr)->event_numbers_.restart();
    static_cast<GtkShell*>(self_ptr)->page_open_ = true;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<GtkShell*>(self_ptr);
  write_log_line("startup.log", "native: page loaded +" + std::to_string(self->millis_since_startup()) + "ms");
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const auto cfg = self->start_.config->snapshot();
  if (handle_close_request(*self, cfg, self->quit_hooks()) == CloseAction::Quit) self->request_exit(0);
  return TRUE;
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  handle_focus_gained(*self, startup_finished().load(), self->start_.config->snapshot());
  return FALSE;
}

Status GtkShell::build_main() {
  WebKitWebContext* web = webkit_web_context_get_default();
  serve_pages(web, ctx_);
  route_pages_to_dev_site(web);

  WebKitUserContentManager* content = make_page_content(ctx_, on_script_message, on_window_message, this);

  // Sounds may play without a user gesture, as the pages expect.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  webview_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                     "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  paint_directly(WEBKIT_WEB_VIEW(webview_));
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(webview_), &clear);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
  replies_.follow(WEBKIT_WEB_VIEW(webview_));
  keep_to_pages(WEBKIT_WEB_VIEW(webview_), ctx_.capability);
  hold_tooltip_over_menus(webview_);
  g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window_ = create_main_window(kTitle, kMainWidth, kMainHeight);
  // Fixed size until the reveal ends: the page's request holds the window at 1261 x 788.
  gtk_widget_set_size_request(webview_, kMainWidth, kMainHeight);
  g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  gtk_container_add(GTK_CONTAINER(window_), webview_);
  gtk_widget_show(webview_);
  gtk_widget_realize(window_);
  return {};
}

namespace {

class GtkShellControl final : public ShellControl {
 public:
  void set_autostart(bool enabled) override {
    auto entry = autostart_entry_path();
    auto exe = platform::own_executable_path();
    if (entry && exe) sync_autostart(enabled, *entry, *exe);
  }
  bool startup_finished() const override { return shell::startup_finished().load(); }
  void clear_main_window_accent() override {}
  void enable_main_window_blur_accent() override {}
};

// An XEmbed tray host (where no StatusNotifier host runs, the tray icon falls back to one)
// maps the icon's window from its own side; GDK then meets a map it did not ask for and
// prints one assertion, harmless, at every start. Only that line is dropped; every other
// message goes to the default handler.
void drop_foreign_map_assertion(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::strstr(message, "gdk_window_thaw_toplevel_updates")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

std::shared_ptr<ShellControl> make_gtk_shell_control() { return std::make_shared<GtkShellControl>(); }

int run_gtk_shell(const ShellStart& start, const context::AppContext& ctx) {
  g_log_set_handler("Gdk", G_LOG_LEVEL_CRITICAL, drop_foreign_map_assertion, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "无法连接到图形界面，请检查显示环境\n";
    return 1;
  }
  // Lives until the process ends: callbacks and the watcher hold on to it.
  auto* shell = new GtkShell(start, ctx);

  // The stored configuration replaces the defaults.
  start.config->load();
  const nlohmann::json cfg = start.config->snapshot();

  // The window "main" with the page area, hidden.
  if (Status s = shell->build_main(); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }
  // The default window icon serves the window and the tray; it must exist.
  GdkPixbuf* icon = shell->load_icon();
  if (!icon) {
    std::cerr << "托盘图标创建失败\n";
    return 1;
  }
  shell->set_icon(icon);
  // Square frame and the clip to the logo square in the middle.
  shell->apply_frame_style(true);
  if (Status s = clip_main_to_logo(*shell); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }
  shell->paint_logo_until_page(icon);
  // When the window was ready, for the start-up log.
  write_log_line("startup.log", "native: window created +" + std::to_string(start.millis_since_startup()) + "ms");

  // The page commands reach the toolkit through these.
  auto facilities = std::make_shared<ShellFacilities>();
  std::shared_ptr<GtkShell> port(shell, [](GtkShell*) {});
  facilities->windows = port;
  facilities->launcher = make_linux_launcher();
  facilities->dialogs = make_gtk_dialogs([shell] { return shell->main_window(); });
  facilities->reveal = std::make_shared<StartupReveal>(
      *shell, startup_finished(), [shell] { return static_cast<std::int64_t>(shell->millis_since_startup()); });
  facilities->clipboard = make_gtk_file_clipboard();
  facilities->run_on_main = run_on_main_and_wait;
  facilities->post_to_main = post_to_main;
  facilities->quit_hooks = shell->quit_hooks();
  start.register_facilities(facilities);
  if (auto forward = std::dynamic_pointer_cast<ForwardingEventSink>(start.events)) forward->attach(port);

  // A second start brings the window forward.
  start.start_activation_watcher(port, post_to_main);

  // Autostart in line with the configuration; failures are ignored.
  if (auto entry = autostart_entry_path()) {
    if (auto exe = platform::own_executable_path()) sync_autostart(autostart_wanted(cfg), *entry, *exe);
  }

  // The tray icon and its menu.
  if (Status s = shell->build_tray(icon); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }
  g_object_unref(icon);

  // A logout, a shutdown or a service stop quits like the tray's "退出" (the join is cancelled).
  const auto outside_quit = quit_on_outside_requests(post_to_main, port, shell->quit_hooks());

  // Shown with the logo now: the pages' first `startup_show` would come only once the web
  // process has started and the page has loaded, with nothing else to see.
  (void)shell->show_main();
  shell->load_start_page();
  gtk_main();

  // Exit clean-up: windows and the tray icon go; running tasks are not waited for.
  const int code = shell->exit_code();
  shell->close_all();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace qel::shell
