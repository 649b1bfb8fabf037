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

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webkit_input.hpp"
#include "webkit_view.hpp"

using nlohmann::json;
using qel::test::Gesture;

namespace {

constexpr int kMods = 3000;
constexpr const char* kSearch = "mod 12";
constexpr int kSearchMatches = 111;  // mod 12, mod 120-129, mod 1200-1299
constexpr const char* kQuestion = "mod download fails after the update";
constexpr const char* kLater = "next";
// How long the page is held busy as the keys and the click arrive.
constexpr const char* kBusy = "{ const until = Date.now() + 1800; while (Date.now() < until) {} }";

WebKitWebView* g_view = nullptr;

json files() {
  json out = json::array();
  for (int i = 0; i < kMods; ++i)
    out.push_back({{"relativePath", "vehicles/mod " + std::to_string(i) + ".zip"},
                   {"server", i % 2 ? "A" : "B"},
                   {"category", "车辆"},
                   {"nature", "公开"},
                   {"size", 1048576 * (i % 50 + 1)},
                   {"contentUpdatedAt", 1772352000000},
                   {"sha256", std::string(64, 'a')},
                   {"status", "download"}});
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
  if (cmd == "get_config" || cmd == "set_config") out = qel::test::stand_in_config();
  if (cmd == "get_app_info")
    out = {{"version", "1.5.14"}, {"name", "岚途客下载站"}, {"platform", "linux"}, {"isWin11", false}};
  if (cmd == "api_request") out = qel::test::stand_in_site(args.value("apiPath", ""), files());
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

// ------------------------------------------------------------------- the steps

std::vector<double> box_of(const json& box) { return box.get<std::vector<double>>(); }

void run_script(const char* script) {
  webkit_web_view_evaluate_javascript(g_view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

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

std::string sent_question() {
  if (g_runs.empty()) return "";
  const json& messages = g_runs.back()["messages"];
  return messages.is_array() && !messages.empty() ? messages.back().value("content", "") : "";
}

std::vector<qel::test::CheckStep> steps() {
  return {
      {"the download page shows the whole catalogue",
       [](const json& p) {
         if (!p.value("shown", false) || p.value("mods", 0) != kMods || !p["search"].is_array()) return false;
         qel::test::play(qel::test::click_box(g_view, box_of(p["search"])));
         return true;
       }},
      {"the search box has the keyboard",
       [](const json& p) {
         if (p.value("focus", "") != "dl-search") return false;
         run_script(kBusy);
         qel::test::play(qel::test::typing(kSearch));
         return true;
       }},
      {"every key typed while the page was busy reaches the search box, and the table follows it",
       [](const json& p) {
         const std::string want = "共 " + std::to_string(kSearchMatches) + " 项";
         if (p.value("searchValue", "") != kSearch || p.value("count", "") != want) return false;
         run_script("AiAssistant.open()");
         return true;
       }},
      {"the assistant shows its long history",
       [](const json& p) {
         if (!p.value("ready", false) || !p["composer"].is_array() || !p["send"].is_array()) return false;
         qel::test::play(qel::test::click_box(g_view, box_of(p["composer"])));
         run_script(kKeyLog);
         return true;
       }},
      {"the composer has the keyboard",
       [](const json& p) {
         if (p.value("focus", "").find("ai-input") == std::string::npos) return false;
         run_script(kBusy);
         std::vector<Gesture> g = qel::test::typing(kQuestion);
         // 发送, clicked half a second after the last key.
         std::vector<Gesture> send = qel::test::click_box(g_view, box_of(p["send"]));
         send.front().after_ms = 460;
         g.insert(g.end(), send.begin(), send.end());
         qel::test::play(std::move(g));
         return true;
       }},
      {"the question goes out whole",
       [](const json& p) {
         if (g_runs.empty() || !p.value("answering", false)) return false;
         if (sent_question() != kQuestion) {
           std::fprintf(stderr, "FAIL: the question went out as \"%s\" (the page showed %s)\n", sent_question().c_str(),
                        p.dump().c_str());
           gtk_main_quit();
           return false;
         }
         qel::test::play(qel::test::typing(kLater));
         return true;
       }},
      {"keys typed while the answer runs stay in the composer",
       [](const json& p) {
         return p.value("composerValue", "") == kLater && p.value("answering", false) && g_runs.size() == 1;
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_view = qel::test::make_numbered_page_view(on_call);
  if (!g_view) return 1;
  qel::test::show_start_page(g_view);
  // Short of the test's own limit: a busy machine takes a minute and more for the steps.
  return qel::test::run_check_steps(g_view, kProbe, steps(), qel::test::playing, 170).passed ? 0 : 1;
}
