// How long the window's main loop stands still while the assistant page saves and loads a large
// chat history: the pages in a WebKitGTK view as the window shows them, the calls read as the
// window reads them, the history store on a throw-away data folder. A heartbeat on the main loop
// every millisecond; for each call its whole time as the page sees it and the longest gap between
// two beats meanwhile (what a user's click or a frame would wait for), the median of the runs,
// beside the same with every call read where it arrives on the main loop (the anchor: how the
// window read calls before). The store's own file work still runs on the main loop, as the
// command is a synchronous one. A measurement, not a test.
//
//   qel-bench-history-window [--conversations 1000] [--runs 5]
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_history/history_store.hpp"
#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "shell/page_call_reader.hpp"
#include "webkit_view.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUid = "10001";

struct Env {
  fs::path data;
  qel::AccountState account;
  std::mutex lock;
  qel::HistoryEnv history;
};

Env* g_env = nullptr;
qel::shell::PageCallReader* g_reader = nullptr;
qel::context::WindowEventNumbers g_numbers;
WebKitWebView* g_view = nullptr;
int g_conversations = 1000;
int g_runs = 5;
long long g_saved_at = 1700000000000LL;  // each save newer than the last

// The heartbeat: the longest gap between two beats since it was last asked.
Clock::time_point g_last_beat;
double g_longest_ms = 0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

gboolean beat(gpointer) {
  const auto now = Clock::now();
  g_longest_ms = std::max(g_longest_ms, ms(now - g_last_beat));
  g_last_beat = now;
  return G_SOURCE_CONTINUE;
}

// As the window's shell hands a call on, with the store in place of the dispatcher.
void on_call(qel::shell::PageReplies::Call held) {
  // The start page's own calls before the figures are taken.
  if (!g_reader) return held.answer(qel::Error{"未找到命令"});
  g_reader->take(held.text.size(), [converted = std::move(held.converted), text = held.text,
                                    answer = std::move(held.answer)]() mutable {
    auto call = std::make_shared<qel::Result<qel::context::PageCall>>(qel::context::read_page_call(text));
    converted.reset();
    return std::function<void()>([call, answer]() mutable {
      if (!*call) return answer(call->take_error());
      const std::string& cmd = (*call)->command;
      const json& args = (*call)->args;
      if (cmd == "ai_history_save")
        return answer(qel::ai_history_save(g_env->history, args.value("ownerUid", ""), args.value("envelope", json())));
      if (cmd == "ai_history_load") return answer(qel::ai_history_load(g_env->history, args.value("ownerUid", "")));
      // The start page's own calls.
      answer(qel::Error{"未找到命令：" + cmd});
    });
  });
}

// The envelope of the history request bench: six messages a conversation, Chinese and English.
constexpr const char* kSave = R"js(
  const question = '我的模组 pack_v12.zip 进服时校验失败，日志里写着 hash mismatch，怎么办？';
  const answer = '先在下载页重新下载这个模组，然后再试一次进服。' + 'a'.repeat(3000) + '\n```\nmods/pack_v12.zip\n```\n';
  const sessions = [];
  for (let i = 0; i < count; i++) {
    const messages = [];
    for (let m = 0; m < 6; m++) messages.push({ role: m % 2 ? 'assistant' : 'user', content: m % 2 ? answer : question, createdAt: savedAt + i * 10 + m });
    sessions.push({ id: 's' + i, customTitle: '对话 ' + i, messages });
  }
  const envelope = { version: 1, activeId: 's0', savedAt, sessions, trash: [] };
  const t0 = performance.now();
  await window.__SHELL__.core.invoke('ai_history_save', { ownerUid: uid, envelope });
  return JSON.stringify({ ms: performance.now() - t0, bytes: JSON.stringify(envelope).length });
)js";

constexpr const char* kLoad = R"js(
  const t0 = performance.now();
  const loaded = await window.__SHELL__.core.invoke('ai_history_load', { ownerUid: uid });
  return JSON.stringify({ ms: performance.now() - t0, bytes: JSON.stringify(loaded.envelope).length });
)js";

struct Figures {
  std::vector<double> save_ms, save_stall_ms, load_ms, load_stall_ms;
  double mib = 0;
};

// One script in the page; its figures once it has ended.
json run_script(const char* body, GVariant* args, double* stall_ms) {
  struct Done {
    json got;
    bool over = false;
  } done;
  // The page builds its envelope first: the stand-still is counted from the call on.
  g_longest_ms = 0;
  g_last_beat = Clock::now();
  webkit_web_view_call_async_javascript_function(
      g_view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer done_ptr) {
        auto* d = static_cast<Done*>(done_ptr);
        d->got = qel::test::script_json(view, res);
        d->over = true;
      },
      &done);
  while (!done.over) g_main_context_iteration(nullptr, TRUE);
  *stall_ms = std::max(g_longest_ms, ms(Clock::now() - g_last_beat));
  return done.got;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Saves and loads `g_runs` times with the calls read as `reader` reads them.
Figures measure(std::size_t large_bytes) {
  qel::shell::PageCallReader reader(qel::test::post_to_main, large_bytes);
  g_reader = &reader;
  Figures f;
  for (int r = 0; r < g_runs; ++r) {
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "count", "i", g_conversations);
    g_variant_dict_insert(&d, "savedAt", "d", static_cast<double>(++g_saved_at));
    g_variant_dict_insert(&d, "uid", "s", kUid);
    double stall = 0;
    const json saved = run_script(kSave, g_variant_dict_end(&d), &stall);
    if (!saved.is_object() || !saved.contains("ms")) {
      std::fprintf(stderr, "the save failed: %s\n", saved.dump().c_str());
      std::exit(1);
    }
    f.save_ms.push_back(saved["ms"].get<double>());
    f.save_stall_ms.push_back(stall);
    f.mib = saved["bytes"].get<double>() / 1048576.0;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "uid", "s", kUid);
    const json loaded = run_script(kLoad, g_variant_dict_end(&d), &stall);
    if (!loaded.is_object() || !loaded.contains("ms")) {
      std::fprintf(stderr, "the load failed: %s\n", loaded.dump().c_str());
      std::exit(1);
    }
    f.load_ms.push_back(loaded["ms"].get<double>());
    f.load_stall_ms.push_back(stall);
  }
  g_reader = nullptr;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gtk_init(&argc, &argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--conversations") == 0) g_conversations = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) g_runs = std::atoi(argv[i + 1]);
  }
  Env env;
  env.data = fs::temp_directory_path() / ("qel-bench-history-window-" + std::to_string(::getpid()));
  fs::create_directories(env.data);
  env.account.set_account(kUid);
  env.history = qel::HistoryEnv{env.data, &env.account, &env.lock, env.data / "user.key"};
  g_env = &env;

  qel::shell::PageReplies replies([](const qel::Result<json>& outcome) { return g_numbers.reply_json(outcome); },
                                  qel::test::post_to_main);
  g_view = qel::test::make_page_view_for_held_calls(replies, on_call);
  if (!g_view) return 1;
  g_signal_connect(g_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) g_numbers.restart();
                   }),
                   nullptr);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, std::string(qel::context::kStartUrl).c_str());
  while (webkit_web_view_is_loading(g_view)) g_main_context_iteration(nullptr, TRUE);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1, beat, nullptr, nullptr);

  const Figures anchor = measure(std::numeric_limits<std::size_t>::max());
  const Figures now = measure(qel::shell::kLargeCallBytes);
  std::printf(
      "chat history in the window: %d conversations (%.1f MiB of JSON), %d runs, median; the main loop's longest "
      "stand-still during each call, beside every call read on the main loop (anchor)\n",
      g_conversations, now.mib, g_runs);
  const auto row = [](const char* what, const std::vector<double>& call, const std::vector<double>& stall,
                      const std::vector<double>& anchor_call, const std::vector<double>& anchor_stall) {
    std::printf("  %-5s call %6.0f ms, main loop still for %5.0f ms (anchor: call %6.0f ms, still for %5.0f ms)\n",
                what, median(call), median(stall), median(anchor_call), median(anchor_stall));
  };
  row("save", now.save_ms, now.save_stall_ms, anchor.save_ms, anchor.save_stall_ms);
  row("load", now.load_ms, now.load_stall_ms, anchor.load_ms, anchor.load_stall_ms);
  std::error_code ec;
  fs::remove_all(env.data, ec);
  return 0;
}
