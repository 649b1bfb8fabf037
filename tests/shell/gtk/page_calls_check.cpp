// The window's page calls as the client takes them: the GTK shell itself (run_gtk_shell) runs with
// a stand-in dispatcher, and a script in its page sends a large call (a whole chat history), then
// two small ones without waiting. The large call is read while the main loop keeps turning, and
// the calls reach the dispatcher in the order the page made them: a load sent right after a save,
// without waiting for it, sees the save.
// The moment the large call reaches the window, before the window's own handler takes it, the main
// loop is given a step of the check's own at the priority the shell hands calls on with. A shell
// that read the call in its handler would hand it on before that step could run.
// Run under Xvfb and dbus-run-session by CTest, with a work folder (argument 1) that holds what the
// shell and WebKit keep on disk; exit code 0 when every check holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/webkit_view.hpp"
#include "core/app_dirs.hpp"
#include "core/config.hpp"
#include "core/events.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_call_reader.hpp"

namespace fs = std::filesystem;
using qel::shell::PageCommandCall;

namespace {

// A bound on a hang, never reached when the check passes.
constexpr unsigned kLimitSeconds = 240;

std::shared_ptr<qel::shell::WindowPort> g_window;  // the shell's, once it registered its facilities
bool g_ending = false;
bool g_asked = false;
std::vector<std::string> g_dispatched;  // the check's commands in the order they reached the dispatcher
std::size_t g_saved_bytes = 0;
bool g_large_arrived = false;  // the large call reached the window
bool g_turned = false;         // the main loop ran the step it was given then
bool g_turned_before_save = false;

// The shell ends the process with the code once its loop has stopped.
void finish(bool ok, const char* why) {
  if (g_ending) return;
  g_ending = true;
  if (!ok) std::fprintf(stderr, "FAIL: %s\n", why);
  std::fflush(nullptr);
  if (!g_window) std::_Exit(1);
  g_window->request_exit(ok ? 0 : 1);
}

void dispatch(PageCommandCall call) {
  const std::string& command = call.command;
  // The start page makes calls of its own; only the check's count.
  if (command == "save" || command == "load" || command == "no_such_cmd") g_dispatched.push_back(command);
  if (command == "save") {
    g_turned_before_save = g_turned;
    g_saved_bytes = call.args.value("history", std::string()).size();
    return call.answer(nlohmann::json{{"saved", g_saved_bytes}});
  }
  if (command == "load") return call.answer(nlohmann::json{{"bytes", g_saved_bytes}});
  call.answer(qel::Error{"未找到命令：" + command});
}

// Runs before any handler of the window's messages, the shell's included.
gboolean on_window_message(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (g_large_arrived || count < 2) return TRUE;
  auto* message = static_cast<WebKitJavascriptResult*>(g_value_get_boxed(&values[1]));
  JSCValue* value = message ? webkit_javascript_result_get_js_value(message) : nullptr;
  if (!value || !jsc_value_is_string(value)) return TRUE;
  char* text = jsc_value_to_string(value);
  const bool large = text && std::strlen(text) > qel::shell::kLargeCallBytes;
  g_free(text);
  if (!large) return TRUE;
  g_large_arrived = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        g_turned = true;
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  return TRUE;
}

// A save of eight megabytes, then a load sent at once, then a small call; every answer awaited
// together.
constexpr const char* kAsk = R"js(
  const history = '岚'.repeat(1024) + 'x'.repeat(8 * 1024 * 1024);
  const api = window.__SHELL__.core;
  const [saved, loaded, missing] = await Promise.all([
    api.invoke('save', { history }),
    api.invoke('load'),
    api.invoke('no_such_cmd').then(() => 'resolved', (e) => e.message),
  ]);
  return JSON.stringify({ saved: saved.saved, loaded: loaded.bytes, missing, sent: history.length });
)js";

void on_asked(GObject* view, GAsyncResult* res, gpointer) {
  const nlohmann::json got = qel::test::finished_script_json(view, res);
  const std::size_t bytes = 1024 * 3 + 8 * 1024 * 1024;
  if (!qel::test::holds_all(got, {{"saved", bytes}, {"loaded", bytes}, {"missing", "未找到命令：no_such_cmd"}}))
    return finish(false, "the calls were not answered as sent");
  if (g_dispatched != std::vector<std::string>{"save", "load", "no_such_cmd"})
    return finish(false, "the calls reached the dispatcher out of their order");
  if (!g_large_arrived) return finish(false, "the large call never reached the window");
  if (!g_turned_before_save) return finish(false, "the main loop stood still while the large call was read");
  finish(true, "");
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_asked) return;
  g_asked = true;
  webkit_web_view_call_async_javascript_function(view, kAsk, -1, nullptr, nullptr, nullptr, nullptr, on_asked, nullptr);
}

// The shell is ready to reload the pages after a crash; the check ends at once instead.
void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  finish(false, "the web process ended");
}

// The window "main" holds the page view; it exists once the shell registers its facilities, and
// its start page is loaded after that.
WebKitWebView* window_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

void watch_window(std::shared_ptr<qel::shell::ShellFacilities> facilities) {
  g_window = facilities->windows;
  WebKitWebView* view = window_view();
  if (!view) return finish(false, "the shell built no page view");
  g_signal_add_emission_hook(g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
                             on_window_message, nullptr, nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WORK-FOLDER\n", argv[0]);
    return 2;
  }
  // The shell's configuration, logs, autostart entry and tray icon and WebKit's data go under the
  // work folder, never into the user's own folders.
  const fs::path work = fs::absolute(argv[1]);
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work / "runtime", ec);
  fs::permissions(work / "runtime", fs::perms::owner_all, ec);
  for (const auto& [name, folder] :
       {std::pair{"HOME", work}, std::pair{"XDG_CONFIG_HOME", work / "config"},
        std::pair{"XDG_DATA_HOME", work / "data"}, std::pair{"XDG_CACHE_HOME", work / "cache"},
        std::pair{"XDG_RUNTIME_DIR", work / "runtime"}})
    setenv(name, folder.c_str(), 1);

  auto ctx = qel::context::generate_context();
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().c_str());
    return 1;
  }
  qel::shell::ShellStart start;
  start.config = std::make_shared<qel::ConfigStore>(qel::ConfigEnv::for_data_dir(qel::app_data_dir()));
  start.events = std::make_shared<qel::ForwardingEventSink>();
  start.invoke = dispatch;
  start.register_facilities = watch_window;
  start.start_activation_watcher = [](std::shared_ptr<qel::shell::WindowPort>, qel::shell::PostToMain) {};
  start.millis_since_startup = [] { return std::uint64_t{0}; };
  g_timeout_add_seconds(
      kLimitSeconds,
      [](gpointer) -> gboolean {
        finish(false, "timed out");
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return qel::shell::run_gtk_shell(start, *ctx);
}
