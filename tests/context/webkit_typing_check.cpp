// Typing into the pages in a WebKitGTK window under the X server's own keyboard and pointer
// (XTest), on pages loaded with a large catalogue and a long assistant history, while the page is
// busy: the search box gets every key and the table follows it; a question typed at 40 ms a key
// and sent by a click on "发送" half a second later goes out whole; keys typed while its answer
// runs stay in the composer. The page is held busy (a script that runs for a while) as the keys
// and the click arrive, so that they wait in the window's queue as they do on a loaded machine.
// The native side is a stand-in that answers what the pages ask and never ends the answer.
// Exit code 0 when every step holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "webkit_view.hpp"

// Last: Xlib's macros (Status, Bool, None) would rename words in the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ctx = qel::context;
using nlohmann::json;

namespace {

constexpr int kMods = 3000;
constexpr const char* kSearch = "mod 12";
constexpr int kSearchMatches = 111;  // mod 12, mod 120-129, mod 1200-1299
constexpr const char* kQuestion = "mod download fails after the update";
constexpr const char* kLater = "next";
// How long the page is held busy as the keys and the click arrive.
constexpr const char* kBusy = "{ const until = Date.now() + 1800; while (Date.now() < until) {} }";

int g_exit = 1;
WebKitWebView* g_view = nullptr;
ctx::WindowEventNumbers g_numbers;

json g_config = {{"agreed", true},          {"minimizeToTray", true}, {"closeToQuit", false},
                 {"autostart", false},      {"bgMode", "render"},     {"bgImage", nullptr},
                 {"volume", 0.8},           {"dlThreads", 4},         {"dlPath", ""},
                 {"offlineModsPath", ""},   {"launcherPath", ""},     {"launcherWorkingDir", ""},
                 {"downloaded", json::array()}, {"hashCache", json::object()}, {"pendingTasks", json::array()},
                 {"soundPaths", {{"done", ""}, {"error", ""}}}};

json files() {
  json out = json::array();
  for (int i = 0; i < kMods; ++i)
    out.push_back({{"relativePath", "vehicles/mod " + std::to_string(i) + ".zip"}, {"server", i % 2 ? "A" : "B"},
                   {"category", "车辆"}, {"nature", "公开"}, {"size", 1048576 * (i % 50 + 1)},
                   {"contentUpdatedAt", 1772352000000}, {"sha256", std::string(64, 'a')}, {"status", "download"}});
  return out;
}

// A long history: many conversations of long questions and answers.
json history() {
  json sessions = json::array();
  const std::string question(300, 'q'), reply(900, 'a');
  for (int i = 0; i < 150; ++i) {
    json messages = json::array();
    for (int m = 0; m < 20; ++m) {
      messages.push_back({{"role", "user"}, {"content", "问题 " + question}, {"createdAt", 1772352000000 + m}});
      messages.push_back({{"role", "assistant"}, {"content", "回答 " + reply}, {"completedAt", 1772352000000 + m}});
    }
    sessions.push_back({{"id", "c" + std::to_string(i)}, {"messages", messages}, {"updatedAt", 1772352000000 - i}});
  }
  sessions.push_back({{"id", "new"}, {"messages", json::array()}, {"createdAt", 1772352000000}});
  return {{"version", 1}, {"activeId", "new"}, {"sessions", sessions}, {"trash", json::array()}, {"savedAt", 1}};
}

json site(const std::string& path) {
  const auto ok = [](json data) { return json{{"ok", true}, {"status", 200}, {"data", std::move(data)}}; };
  if (path == "/api/auth/me")
    return ok({{"success", true}, {"user", {{"uid", 10001}, {"nickname", "岚途测试员"}, {"role", "member"}}}});
  if (path == "/api/downloader/files") return ok({{"success", true}, {"data", {{"files", files()}}}});
  if (path == "/api/ai/quota")
    return ok({{"success", true},
               {"data", {{"buckets", json::array()}, {"baseTokens", 200000}, {"remainingTokens", 198800},
                         {"remainingPercent", 99.4}, {"nextResetAt", "2026-12-20T00:00:00.000Z"},
                         {"serverTime", 1797292800000}, {"applications", json::array()}, {"resetSupported", true}}}});
  return {{"ok", false}, {"status", 404}, {"data", {{"success", false}, {"error", "未找到"}}}};
}

std::vector<json> g_runs;  // every dsh_run's arguments
// The answers of the runs: held, so that the answer keeps running.
std::vector<qel::shell::PageReplies::Answer> g_running;

void on_call(const std::string& text, qel::shell::PageReplies::Answer reply) {
  auto msg = json::parse(text, nullptr, false);
  const std::string cmd = msg.is_object() ? msg.value("cmd", "") : "";
  const json args = msg.is_object() && msg.contains("args") ? msg["args"] : json::object();
  if (cmd == "dsh_run") {
    g_runs.push_back(args);
    g_running.push_back(std::move(reply));
    return;
  }
  json out = nullptr;
  if (cmd == "get_config" || cmd == "set_config") out = g_config;
  if (cmd == "get_app_info") out = {{"version", "1.5.14"}, {"name", "岚途客下载站"}, {"platform", "linux"}, {"isWin11", false}};
  if (cmd == "api_request") out = site(args.value("apiPath", ""));
  if (cmd == "list_local_mods" || cmd == "hash_files") out = json::array();
  if (cmd == "find_mods_folders") out = {{"offline", ""}, {"online", ""}};
  if (cmd == "window_get_maximized") out = false;
  if (cmd == "join_account_status")
    out = {{"authorized", false}, {"username", ""}, {"saved", false}, {"reason", ""}, {"gameRunning", false}};
  if (cmd == "ai_history_load") out = {{"envelope", history()}, {"recovered", false}, {"warning", ""}};
  if (cmd == "ai_history_save") out = {{"saved", true}, {"bytes", 1}};
  if (cmd == "ai_local_status")
    out = {{"enabled", false}, {"mode", "read"}, {"generation", 1}, {"roots", json::object()}, {"scopeId", ""}};
  reply(out);
}

// ------------------------------------------------------------------- the X input

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void pointer_to(double x, double y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_view)), &ox, &oy);
  XTestFakeMotionEvent(xdisplay(), -1, ox + static_cast<int>(std::lround(x)), oy + static_cast<int>(std::lround(y)),
                       CurrentTime);
  XFlush(xdisplay());
}

void button(bool down) {
  XTestFakeButtonEvent(xdisplay(), 1, down ? True : False, CurrentTime);
  XFlush(xdisplay());
}

void key(char c) {
  const KeySym sym = c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str());
  const KeyCode code = XKeysymToKeycode(xdisplay(), sym);
  XTestFakeKeyEvent(xdisplay(), code, True, CurrentTime);
  XTestFakeKeyEvent(xdisplay(), code, False, CurrentTime);
  XFlush(xdisplay());
}

// Input events played one after another, each after its own pause in milliseconds.
struct Gesture {
  unsigned after_ms;
  std::function<void()> act;
};
std::vector<Gesture> g_gestures;

void play_next() {
  if (g_gestures.empty()) return;
  g_timeout_add(g_gestures.front().after_ms, [](gpointer) -> gboolean {
    auto next = g_gestures.front();
    g_gestures.erase(g_gestures.begin());
    next.act();
    play_next();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void play(std::vector<Gesture> gestures) {
  const bool idle = g_gestures.empty();
  g_gestures.insert(g_gestures.end(), gestures.begin(), gestures.end());
  if (idle) play_next();
}

void click_at(const json& box) {
  const double x = box[0].get<double>() + box[2].get<double>() / 2, y = box[1].get<double>() + box[3].get<double>() / 2;
  play({{40, [x, y] { pointer_to(x, y); }}, {40, [] { button(true); }}, {40, [] { button(false); }}});
}

// The text typed at 40 ms a key.
std::vector<Gesture> typing(const std::string& text) {
  std::vector<Gesture> out;
  for (char c : text) out.push_back({40, [c] { key(c); }});
  return out;
}

void run_script(const char* script) {
  webkit_web_view_evaluate_javascript(g_view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ------------------------------------------------------------------- the steps

// What a failure prints: each key and press as the page took it (when taken, when typed).
constexpr const char* kKeyLog = R"js(
  window.__keys = [];
  const note = (what) => (e) => window.__keys.push([what(e), Math.round(performance.now()), Math.round(e.timeStamp)]);
  document.addEventListener('keydown', note((e) => e.key), true);
  document.addEventListener('mousedown', note(() => 'press'), true);
)js";

constexpr const char* kProbe = R"js(
  const box = (el) => { if (!el || !el.getClientRects().length) return null; const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  const dl = window.DownloadPage && DownloadPage.state;
  const ai = window.AiAssistant && AiAssistant.parts.page();
  const composer = document.querySelector('.ai-input');
  const a = document.activeElement;
  return JSON.stringify({
    shown: !!document.querySelector('#app-root:not(.hidden)') && !/\bstartup-/.test(document.body.className),
    mods: dl ? dl.mods.length : 0,
    search: box(document.getElementById('dl-search')),
    searchValue: (document.getElementById('dl-search') || {}).value,
    count: (document.getElementById('dl-count') || {}).textContent,
    ready: !!(ai && ai.state.ready),
    composer: box(composer),
    composerValue: composer ? composer.value : null,
    send: box(document.querySelector('.ai-send')),
    answering: !!(ai && ai.state.answering),
    focus: a ? (a.id || a.className) : '',
    keys: window.__keys || null
  });
)js";

struct Step {
  const char* what;
  // Given the probe, true when the step's state holds (it may act first).
  std::function<bool(const json&)> done;
};

std::vector<Step> g_steps;
size_t g_step = 0;
bool g_probing = false;
json g_last;

std::string sent_question() {
  if (g_runs.empty()) return "";
  const json& messages = g_runs.back()["messages"];
  return messages.is_array() && !messages.empty() ? messages.back().value("content", "") : "";
}

void build_steps() {
  g_steps = {
      {"the download page shows the whole catalogue", [](const json& p) {
         if (!p.value("shown", false) || p.value("mods", 0) != kMods || !p["search"].is_array()) return false;
         click_at(p["search"]);
         return true;
       }},
      {"the search box has the keyboard", [](const json& p) {
         if (p.value("focus", "") != "dl-search") return false;
         run_script(kBusy);
         play(typing(kSearch));
         return true;
       }},
      {"every key typed while the page was busy reaches the search box, and the table follows it", [](const json& p) {
         const std::string want = "共 " + std::to_string(kSearchMatches) + " 项";
         if (p.value("searchValue", "") != kSearch || p.value("count", "") != want) return false;
         run_script("AiAssistant.open()");
         return true;
       }},
      {"the assistant shows its long history", [](const json& p) {
         if (!p.value("ready", false) || !p["composer"].is_array() || !p["send"].is_array()) return false;
         click_at(p["composer"]);
         run_script(kKeyLog);
         return true;
       }},
      {"the composer has the keyboard", [](const json& p) {
         if (p.value("focus", "").find("ai-input") == std::string::npos) return false;
         run_script(kBusy);
         std::vector<Gesture> g = typing(kQuestion);
         // 发送, clicked half a second after the last key.
         const json& b = p["send"];
         const double x = b[0].get<double>() + b[2].get<double>() / 2, y = b[1].get<double>() + b[3].get<double>() / 2;
         g.push_back({460, [x, y] { pointer_to(x, y); }});
         g.push_back({40, [] { button(true); }});
         g.push_back({40, [] { button(false); }});
         play(std::move(g));
         return true;
       }},
      {"the question goes out whole", [](const json& p) {
         if (g_runs.empty() || !p.value("answering", false)) return false;
         if (sent_question() != kQuestion) {
           std::fprintf(stderr, "FAIL: the question went out as \"%s\" (the page showed %s)\n", sent_question().c_str(),
                        p.dump().c_str());
           gtk_main_quit();
           return false;
         }
         play(typing(kLater));
         return true;
       }},
      {"keys typed while the answer runs stay in the composer", [](const json& p) {
         return p.value("composerValue", "") == kLater && p.value("answering", false) && g_runs.size() == 1;
       }},
  };
}

void on_probe(GObject* view, GAsyncResult* res, gpointer) {
  g_probing = false;
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (!v) {
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(v);
  g_last = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  g_object_unref(v);
  if (!g_gestures.empty() || g_step >= g_steps.size() || !g_last.is_object()) return;
  if (!g_steps[g_step].done(g_last)) return;
  std::printf("ok: %s\n", g_steps[g_step].what);
  if (++g_step == g_steps.size()) {
    g_exit = 0;
    gtk_main_quit();
  }
}

gboolean probe(gpointer) {
  if (!g_probing) {
    g_probing = true;
    webkit_web_view_call_async_javascript_function(g_view, kProbe, -1, nullptr, nullptr, nullptr, nullptr, on_probe,
                                                   nullptr);
  }
  return G_SOURCE_CONTINUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_numbers.restart();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  qel::shell::PageReplies replies([](const qel::Result<json>& outcome) { return g_numbers.reply_json(outcome); },
                                  qel::test::post_to_main);
  g_view = qel::test::make_page_view(replies, on_call);
  if (!g_view) return 1;
  build_steps();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1261, 788);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, std::string(ctx::kStartUrl).c_str());
  g_timeout_add(150, probe, nullptr);
  // Short of the test's own limit: a busy machine takes a minute and more for the steps.
  g_timeout_add_seconds(170, [](gpointer) -> gboolean {
    std::fprintf(stderr, "FAIL: %s (the page showed %s)\n",
                 g_step < g_steps.size() ? g_steps[g_step].what : "?", g_last.dump().c_str());
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return g_exit;
}
