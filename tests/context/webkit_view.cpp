#include "webkit_view.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "context/page_protocol.hpp"
#include "shell/gtk/page_view.hpp"

namespace ctx = qel::context;

namespace qel::test {
namespace {

// A refused path ends in a load error, not in an HTTP status; other paths get the status, type and
// headers that answer_page_request gives. An empty PageRefusal refuses nothing.
void on_page_request(WebKitURISchemeRequest* request, gpointer refuse_ptr) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto* refuse = static_cast<const PageRefusal*>(refuse_ptr);
  if (*refuse && (*refuse)(path ? path : "")) {
    GError* missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "refused");
    // The error still belongs to this function after the call, so it is freed here.
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
    return;
  }
  ctx::PageAnswer a = ctx::answer_page_request(path);
  // Copies the body, because WebKit may read the stream after `a` is gone.
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(response, a.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, a.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // Takes ownership of the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// Blocks until something quits the main loop. It loads nothing itself, and a timeout is told on
// stderr alone, so the caller needs a result of its own that starts as failed.
void run_offscreen(WebKitWebView* view, unsigned limit_seconds) {
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_timeout_add_seconds(
      limit_seconds,
      [](gpointer) -> gboolean {
        std::fprintf(stderr, "timed out\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
}

namespace {

// The text a script ended with, or nothing (`why` says why) when it failed.
std::optional<std::string> script_text(GObject* view, GAsyncResult* res, std::string* why) {
  GError* error = nullptr;
  // Null when the script threw or its promise was rejected. A script that awaits gets here once
  // its promise has settled.
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (!v) {
    if (why) *why = error ? error->message : "?";
    if (error) g_error_free(error);
    return std::nullopt;
  }
  char* text = jsc_value_to_string(v);
  std::string out = text ? text : "";
  g_free(text);
  g_object_unref(v);
  return out;
}

}  // namespace

// For a check that runs one script: prints the result or the reason it failed. Failed scripts and
// malformed text both come back as a discarded value, not an exception, and holds_all counts that
// as a failure.
nlohmann::json finished_script_json(GObject* view, GAsyncResult* res) {
  std::string why;
  auto text = script_text(view, res, &why);
  if (!text) {
    std::fprintf(stderr, "checks failed to run: %s\n", why.c_str());
    return nlohmann::json::value_t::discarded;
  }
  std::printf("%s\n", text->c_str());
  return nlohmann::json::parse(*text, nullptr, false);
}

// The quiet form for polling, where a failed probe is no verdict: on_step_probe ignores it and a
// later look tries again.
nlohmann::json script_json(GObject* view, GAsyncResult* res) {
  auto text = script_text(view, res, nullptr);
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
}

// An empty optional means that the command is not one of these and the caller must answer it,
// which differs from an answer of JSON null.
std::optional<nlohmann::json> stand_in_start_answer(const std::string& cmd) {
  using nlohmann::json;
  if (cmd == "get_app_info")
    return json{{"version", "1.5.14"}, {"name", "岚途客下载站"}, {"platform", "linux"}, {"isWin11", false}};
  if (cmd == "list_local_mods" || cmd == "hash_files") return json::array();
  if (cmd == "find_mods_folders") return json{{"offline", ""}, {"online", ""}};
  // Gives an optional that holds JSON false, so a caller's test for an answer still succeeds.
  if (cmd == "window_get_maximized") return false;
  if (cmd == "join_account_status")
    return json{{"authorized", false}, {"username", ""}, {"saved", false}, {"reason", ""}, {"gameRunning", false}};
  return std::nullopt;
}

// The sliders check starts from these values: volume 0.8 must show as 80 and dlThreads as 4, so a
// change here needs one there.
nlohmann::json stand_in_config() {
  return {{"agreed", true},
          {"minimizeToTray", true},
          {"closeToQuit", false},
          {"autostart", false},
          {"bgMode", "render"},
          {"bgImage", nullptr},
          {"volume", 0.8},
          {"dlThreads", 4},
          {"dlPath", ""},
          {"offlineModsPath", ""},
          {"launcherPath", ""},
          {"launcherWorkingDir", ""},
          {"downloaded", nlohmann::json::array()},
          {"hashCache", nlohmann::json::object()},
          {"pendingTasks", nlohmann::json::array()},
          {"soundPaths", {{"done", ""}, {"error", ""}}}};
}

nlohmann::json site_ok(nlohmann::json data) { return {{"ok", true}, {"status", 200}, {"data", std::move(data)}}; }

// Paths are compared whole, so one with a query string falls through to the 404 at the end.
// `files` lands two levels down, in the `data` of the body that site_ok wraps in its own `data`.
nlohmann::json stand_in_site(const std::string& path, const nlohmann::json& files) {
  using nlohmann::json;
  if (path == "/api/auth/me")
    return site_ok({{"success", true}, {"user", {{"uid", 10001}, {"nickname", "岚途测试员"}, {"role", "member"}}}});
  if (path == "/api/downloader/files") return site_ok({{"success", true}, {"data", {{"files", files}}}});
  // 3 GiB used of 50 GiB. The LL matters: 1073741824 * 3 is 3221225472, more than a 32-bit int
  // holds.
  if (path == "/api/downloader/quota")
    return site_ok({{"success", true},
                    {"data", {{"quota", {{"usedBytes", 1073741824LL * 3}, {"limitBytes", 1073741824LL * 50}}}}}});
  if (path == "/api/downloader/stats" || path == "/api/downloader/heartbeat")
    return site_ok({{"success", true}, {"data", {{"activeDownloaders", 3}}}});
  // The figures agree with each other: 198800 of 200000 tokens is 99.4 %.
  if (path == "/api/ai/quota")
    return site_ok({{"success", true},
                    {"data",
                     {{"buckets", json::array()},
                      {"baseTokens", 200000},
                      {"remainingTokens", 198800},
                      {"remainingPercent", 99.4},
                      {"nextResetAt", "2026-12-20T00:00:00.000Z"},
                      {"serverTime", 1797292800000},
                      {"applications", json::array()},
                      {"resetSupported", true}}}});
  return {{"ok", false}, {"status", 404}, {"data", {{"success", false}, {"error", "未找到"}}}};
}

WebKitWebView* make_numbered_page_view(CommandHandler on_call, PageRefusal refuse) {
  // Static, because the view's handlers use both after this function returns, and the captureless
  // load-changed handler can reach `numbers` no other way. Further calls would share the same two
  // objects.
  static ctx::WindowEventNumbers numbers;
  static shell::PageReplies replies([](const Result<nlohmann::json>& outcome) { return numbers.reply_json(outcome); },
                                    post_to_main);
  WebKitWebView* view = make_page_view(replies, std::move(on_call), std::move(refuse));
  if (!view) return nullptr;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) numbers.restart();
                   }),
                   nullptr);
  return view;
}

// Returns once the load has been requested, not when the page is up, so the caller's first step
// has to wait for the page.
GtkWidget* show_start_page(WebKitWebView* view, const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (title) gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1261, 788);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, std::string(ctx::kStartUrl).c_str());
  return window;
}

namespace {

// The state of one run_check_steps call. It lives on that function's stack, and the timer and the
// probe callbacks point to it.
struct StepRun {
  WebKitWebView* view;
  const char* probe;
  std::vector<CheckStep> steps;
  std::function<bool()> busy;
  size_t at = 0;
  bool probing = false;
  CheckOutcome outcome;
};

void on_step_probe(GObject* view, GAsyncResult* res, gpointer run_ptr) {
  auto* run = static_cast<StepRun*>(run_ptr);
  // Cleared before the early returns below; otherwise a failed probe would stop the polling for
  // good.
  run->probing = false;
  const nlohmann::json got = script_json(view, res);
  if (!got.is_object()) return;
  run->outcome.last = got;
  // No step is judged while gestures are still being played, so a step sees the page after the
  // input that the step before it queued. The index test covers a probe that arrives when the
  // steps are used up.
  if ((run->busy && run->busy()) || run->at >= run->steps.size()) return;
  // A step's `done` may act as well as test, such as queueing the next click. It is asked again on
  // later looks until it returns true, and then not again.
  if (!run->steps[run->at].done(got)) return;
  std::printf("ok: %s\n", run->steps[run->at].what);
  if (++run->at == run->steps.size()) {
    run->outcome.passed = true;
    gtk_main_quit();
  }
}

}  // namespace

// Passes when the steps have held one after another, in order, within the limit. An empty list
// does not pass: it waits out the limit, since success is set on completing a step.
CheckOutcome run_check_steps(WebKitWebView* view, const char* probe, std::vector<CheckStep> steps,
                             std::function<bool()> busy, unsigned limit_seconds) {
  StepRun run{view, probe, std::move(steps), std::move(busy)};
  const guint looks = g_timeout_add(
      150,
      [](gpointer run_ptr) -> gboolean {
        auto* r = static_cast<StepRun*>(run_ptr);
        // One probe at a time: if one takes 400 ms, the ticks at 150 and 300 ms after its start do
        // nothing and the tick at 450 starts the next.
        if (r->probing) return G_SOURCE_CONTINUE;
        r->probing = true;
        webkit_web_view_call_async_javascript_function(r->view, r->probe, -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_step_probe, r);
        return G_SOURCE_CONTINUE;
      },
      &run);
  bool late = false;
  const guint limit = g_timeout_add_seconds(
      limit_seconds,
      [](gpointer late_ptr) -> gboolean {
        *static_cast<bool*>(late_ptr) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &late);
  gtk_main();
  g_source_remove(looks);
  // A timeout that has fired removed itself by returning G_SOURCE_REMOVE, so its id may be removed
  // here just when it has not.
  if (!late) g_source_remove(limit);
  if (!run.outcome.passed)
    std::fprintf(stderr, "FAIL: %s (the page showed %s)\n", run.at < run.steps.size() ? run.steps[run.at].what : "?",
                 run.outcome.last.dump().c_str());
  // A probe still under way would come back to a finished run: the main loop is not run again.
  return run.outcome;
}

// Compares the keys of `want`; extra keys in `got` are ignored. It goes on after a mismatch so
// that one run prints them all. A missing key counts as null, so a wanted null cannot tell the two
// apart.
bool holds_all(const nlohmann::json& got, const nlohmann::json& want) {
  bool ok = got.is_object();
  for (auto& [k, val] : want.items()) {
    const nlohmann::json have = got.is_object() ? got.value(k, nlohmann::json()) : nlohmann::json();
    if (have != val) {
      std::fprintf(stderr, "check %s: want %s, got %s\n", k.c_str(), val.dump().c_str(), have.dump().c_str());
      ok = false;
    }
  }
  return ok;
}

namespace {

// Does not own `replies`, which must outlive the content manager that delivers messages here.
struct CallRoute {
  shell::PageReplies* replies;
  HeldCallHandler on_call;
};

void on_command(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer route_ptr) {
  auto* route = static_cast<CallRoute*>(route_ptr);
  // A message for which hold gives no call is dropped without reaching the handler.
  if (auto call = route->replies->hold(message)) route->on_call(std::move(*call));
}

// Every script call to a view whose web process has ended fails from then on: the check ends at
// once, saying why, instead of waiting out its limit on each step.
void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "FAIL: the web process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                    : "ended by the view");
  // _Exit does not flush stdio, and the "ok:" lines of earlier steps may still be buffered.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

// Adapts a handler that takes text and answer separately; the text is copied into a string that
// the handler can keep.
WebKitWebView* make_page_view(shell::PageReplies& replies, CommandHandler on_call, PageRefusal refuse) {
  return make_page_view_for_held_calls(
      replies,
      [on_call = std::move(on_call)](shell::PageReplies::Call call) {
        on_call(std::string(call.text), std::move(call.answer));
      },
      std::move(refuse));
}

// Returns null, with the reason on stderr, if no context can be generated. The caller loads the
// page, after the scheme, the message route and the navigation policy are in place.
WebKitWebView* make_page_view_for_held_calls(shell::PageReplies& replies, HeldCallHandler on_call, PageRefusal refuse) {
  auto context = ctx::generate_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return nullptr;
  }
  // Ephemeral, so site data is kept in memory and a run does not find what an earlier one stored.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  // Lives with the context.
  auto* refusal = new PageRefusal(std::move(refuse));
  webkit_web_context_register_uri_scheme(web, std::string(ctx::kPageScheme).c_str(), on_page_request, refusal,
                                         [](gpointer p) { delete static_cast<PageRefusal*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ctx::kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(ctx::kPageScheme).c_str());

  // Lives with the process: the view's navigation policy refers to its capability.
  static const ctx::AppContext kept = *context;
  auto* route = new CallRoute{&replies, std::move(on_call)};  // lives with the content manager
  WebKitUserContentManager* content = qel::shell::make_page_content(kept, on_command, nullptr, route);
  // Deletes the route when the content manager goes, after which no message can need it.
  g_object_weak_ref(
      G_OBJECT(content), [](gpointer data, GObject*) { delete static_cast<CallRoute*>(data); }, route);
  // Both properties can be set at construction alone, hence g_object_new.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  // The view holds its own reference, so the content manager now lives as long as the view needs
  // it.
  g_object_unref(content);
  // Painted as the window paints it.
  qel::shell::paint_directly(view);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), nullptr);
  qel::shell::keep_to_pages(view, kept.capability);
  replies.follow(view);
  return view;
}

}  // namespace qel::test
