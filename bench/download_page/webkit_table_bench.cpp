// The download page's table operations in WebKitGTK, the client's own engine: sort, a filter
// chip, select-all, a search keystroke and a scroll with 500, 5,000 and 20,000 mods, each the
// time from the input to the end of the next frame, for the keystroke to the frame that shows
// the redrawn row count (the median of seven runs, each on the whole catalogue), beside the same
// with 500 mods (the anchor) and the goal, with met or MISSED; the search redraws only once the
// keys have rested for the page's quiet time, so its goal is that time plus the others'. The
// pages run in a window on the display given (scripts/virtual-display.sh), the native side a stand-in answering
// with the catalogue. A measurement, not a test.
//
//   qel-bench-table-webkit [SIZES [RUNS]]     SIZES as "500,5000,20000", RUNS 7
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "webkit_view.hpp"

namespace ctx = qel::context;
using nlohmann::json;

namespace {

WebKitWebView* g_view = nullptr;
ctx::WindowEventNumbers g_numbers;
std::vector<int> g_sizes;
int g_runs = 7;
std::size_t g_at = 0;
std::string g_ops_script;
std::vector<json> g_results;
int g_exit = 0;

// The same catalogue as the Chromium bench: six series, five kinds, three natures.
json catalogue(int n) {
  const char* series[] = {"A", "B", "C", "Q", "A,B", "abcq"};
  const char* kinds[] = {"车辆", "地图", "整合包", "涂装", "声音"};
  const char* natures[] = {"公开", "自制", "非公开"};
  json files = json::array();
  for (long long i = 0; i < n; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "%s/qel_mod_%06lld_%lld.zip", i % 5 == 1 ? "maps" : "vehicles", (i * 7919) % n, i);
    files.push_back({{"relativePath", name},
                     {"server", series[i % 6]},
                     {"category", kinds[i % 5]},
                     {"nature", natures[i % 3]},
                     {"size", static_cast<long long>(1048576 * (0.1 + (i * 104729 % 4000) / 10.0))},
                     {"contentUpdatedAt", 1735689600000LL + (i * 7919 % 500) * 86400000LL},
                     {"sha256", std::string(64, "0123456789abcdef"[i % 16])}});
  }
  return files;
}

json g_files;

json answer(const std::string& cmd, const json& args) {
  static const json config = {{"agreed", true},
                              {"dlPath", "/mods"},
                              {"volume", 0.8},
                              {"dlThreads", 4},
                              {"downloaded", json::array()},
                              {"hashCache", json::object()},
                              {"pendingTasks", json::array()}};
  const auto ok = [](json data) { return json{{"ok", true}, {"status", 200}, {"data", std::move(data)}}; };
  if (cmd == "get_config" || cmd == "set_config") return config;
  if (cmd == "get_app_info")
    return {{"version", "1.5.14"}, {"name", "岚途客下载站"}, {"platform", "linux"}, {"isWin11", false}};
  if (cmd == "list_local_mods" || cmd == "hash_files") return json::array();
  if (cmd == "find_mods_folders") return {{"offline", ""}, {"online", ""}};
  if (cmd == "window_get_maximized") return false;
  if (cmd != "api_request") return nullptr;
  const std::string path = args.value("apiPath", "");
  if (path == "/api/auth/me")
    return ok({{"success", true}, {"user", {{"uid", 10001}, {"nickname", "岚途测试员"}, {"role", "member"}}}});
  if (path == "/api/downloader/files") return ok({{"success", true}, {"data", {{"files", g_files}}}});
  return {{"ok", false}, {"status", 404}, {"data", {{"success", false}, {"error", "未找到"}}}};
}

// Follows the timing script (run as the view's own script, not the page's): waits for the
// whole catalogue in the table, then times each operation.
constexpr const char* kTime = R"js(
  const deadline = Date.now() + 600000;
  const want = '共 ' + n + ' 项';
  while (!(document.querySelector('#dl-count') && document.querySelector('#dl-count').textContent === want)) {
    if (Date.now() > deadline) return JSON.stringify({ error: 'the table never showed ' + want });
    await new Promise((r) => setTimeout(r, 50));
  }
  await (window.LensUIReady || Promise.resolve());
  const times = {};
  for (const op of window.__qelTableOps) times[op] = await window.__qelTime(op, runs);
  // The view's frame interval: a window the display does not count as active draws far less often.
  const gaps = [];
  let last = await new Promise((r) => requestAnimationFrame(r));
  for (let i = 0; i < 10; i++) { const t = await new Promise((r) => requestAnimationFrame(r)); gaps.push(t - last); last = t; }
  gaps.sort((a, b) => a - b);
  times.frame = gaps[5];
  return JSON.stringify({ times, script: window.__qelScript });
)js";

void next_size();

void on_timed(GObject* view, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  json got = json::value_t::discarded;
  if (v) {
    char* text = jsc_value_to_string(v);
    got = json::parse(text ? text : "", nullptr, false);
    g_free(text);
    g_object_unref(v);
  } else {
    std::fprintf(stderr, "the timing script failed: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
  if (!got.is_object() || !got.contains("times")) {
    std::fprintf(stderr, "no figures for %d mods: %s\n", g_sizes[g_at], got.is_discarded() ? "-" : got.dump().c_str());
    g_exit = 1;
    gtk_main_quit();
    return;
  }
  got["n"] = g_sizes[g_at];
  g_results.push_back(got);
  ++g_at;
  next_size();
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_numbers.restart();
  if (event != WEBKIT_LOAD_FINISHED) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "n", "i", g_sizes[g_at]);
  g_variant_dict_insert(&args, "runs", "i", g_runs);
  const std::string body = g_ops_script + kTime;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, on_timed, nullptr);
}

void next_size() {
  if (g_at >= g_sizes.size()) {
    gtk_main_quit();
    return;
  }
  g_files = catalogue(g_sizes[g_at]);
  webkit_web_view_load_uri(g_view, std::string(ctx::kStartUrl).c_str());
}

// The search's quiet time in the page (renderer/components/download/actions.js).
constexpr double kSearchQuietMs = 150;

void report() {
  const std::map<int, double> goal = {{5000, 100}, {20000, 250}};
  std::printf(
      "download page table in WebKitGTK (the client's engine), median of %d, each operation on the whole catalogue;"
      " beside the same with %d mods (anchor) and the goal\n",
      g_runs, g_sizes.front());
  std::printf("%-14s", "operation");
  for (const json& r : g_results) std::printf("%16s", (std::to_string(r["n"].get<int>()) + " mods").c_str());
  std::printf("   goal\n");
  int missed = 0;
  for (const char* op : {"sort", "chip", "select-all", "keystroke", "scroll"}) {
    const bool search = std::string_view(op) == "keystroke";
    std::printf("%-14s", search ? "key to redraw" : op);
    std::string verdicts;
    for (const json& r : g_results) {
      const double ms = r["times"].value(op, -1.0);
      std::printf("%13.1f ms", ms);
      const auto g = goal.find(r["n"].get<int>());
      if (g == goal.end()) continue;
      const double limit = g->second + (search ? kSearchQuietMs : 0);
      const bool met = ms >= 0 && ms <= limit;
      missed += met ? 0 : 1;
      std::ostringstream v;
      v << (verdicts.empty() ? "" : ", ");
      if (search) v << kSearchQuietMs << " + ";
      v << g->second << " ms at " << g->first << ": " << (met ? "met" : "MISSED");
      verdicts += v.str();
    }
    std::printf("   %s\n", verdicts.c_str());
  }
  std::printf("of which the input's own task:\n");
  for (const char* op : {"sort", "chip", "select-all", "keystroke", "scroll"}) {
    std::printf("  %-12s", op);
    for (const json& r : g_results) std::printf("%13.1f ms", r.contains("script") ? r["script"].value(op, -1.0) : -1.0);
    std::printf("\n");
  }
  std::printf("%-14s", "frame interval");
  for (const json& r : g_results) std::printf("%13.1f ms", r["times"].value("frame", -1.0));
  std::printf("\n");
  std::printf(missed ? "%d figure(s) MISSED their goal\n" : "every figure met its goal\n", missed);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gtk_init(&argc, &argv);
  std::istringstream sizes(argc > 1 ? argv[1] : "500,5000,20000");
  for (std::string s; std::getline(sizes, s, ',');) g_sizes.push_back(std::atoi(s.c_str()));
  if (argc > 2) g_runs = std::atoi(argv[2]);
  std::ifstream ops(QEL_TABLE_OPS_SCRIPT);
  g_ops_script.assign(std::istreambuf_iterator<char>(ops), std::istreambuf_iterator<char>());
  if (g_sizes.empty() || g_runs < 1 || g_ops_script.empty()) {
    std::fprintf(stderr, "usage: qel-bench-table-webkit [SIZES [RUNS]] (and the timing script %s)\n",
                 QEL_TABLE_OPS_SCRIPT);
    return 2;
  }
  qel::shell::PageReplies replies([](const qel::Result<json>& outcome) { return g_numbers.reply_json(outcome); },
                                  qel::test::post_to_main);
  g_view = qel::test::make_page_view(replies, qel::test::answer_at_once(answer));
  if (!g_view) return 1;
  // Painted as the client paints its window: directly, without compositing.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(g_view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1261, 788);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  next_size();
  gtk_main();
  if (g_results.size() == g_sizes.size()) report();
  return g_exit;
}
