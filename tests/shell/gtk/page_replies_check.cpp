// The window's command replies in a real WebKitGTK view: fifty calls wait on answers that come
// late from worker threads, long after WebKit let go of the JavaScript context their messages
// came with, and the page is reloaded under them. The process lives on, the answers for the
// gone page are dropped, and the new page's calls are answered, thousands of them, each with
// its own value (the window's process once made reply values in a JavaScript context of its
// own, which WebKit read with its own one: the allocator's heap broke within seconds of such
// replies, and in the window within minutes of an idle assistant page).
// Run under Xvfb by CTest; exit code 0 when every check holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "context/webkit_view.hpp"
#include "shell/gtk/page_replies.hpp"

namespace ctx = qel::context;
using qel::shell::PageReplies;

namespace {

constexpr int kPending = 50;
// How late the held calls are answered after the reload: well past the second after which
// WebKit drops the JavaScript context of an idle message channel.
constexpr auto kLate = std::chrono::seconds(3);

int g_exit = 1;
int g_loads = 0;
ctx::WindowEventNumbers g_numbers;
PageReplies* g_replies = nullptr;
std::vector<PageReplies::Answer> g_held;
std::atomic<int> g_answered{0};

void finish(bool ok, const char* why) {
  if (!ok) std::fprintf(stderr, "%s\n", why);
  g_exit = ok ? 0 : 1;
  gtk_main_quit();
}

void on_call(const std::string& text, PageReplies::Answer answer) {
  auto call = ctx::read_page_call(text);
  const std::string cmd = call ? call->command : "";
  if (cmd == "wait") {
    g_held.push_back(std::move(answer));
  } else if (cmd == "get_app_info") {
    answer(nlohmann::json{{"name", "岚途客下载站"}});
  } else if (cmd == "echo") {
    // Replies of many lengths, half of them from worker threads as the dispatcher's are.
    const int n = call->args.value("n", 0);
    nlohmann::json value = {{"n", n}, {"text", std::string(static_cast<std::size_t>(n % 64) * 97, 'x')}};
    if (n % 2) {
      std::thread([answer = std::move(answer), value = std::move(value)] { answer(value); }).detach();
    } else {
      answer(std::move(value));
    }
  } else {
    answer(qel::Error{"未找到命令：" + cmd});
  }
}

constexpr const char* kAskMany = R"js(
  for (let i = 0; i < 50; i++) window.__SHELL__.core.invoke('wait', { n: i }).catch(() => {});
  return 'asked';
)js";

// Then waves of calls, each answered at once, with pauses between them long enough for WebKit
// to let go of the JavaScript context it reads messages with and make a new one.
constexpr const char* kAskAgain = R"js(
  const info = await window.__SHELL__.core.invoke('get_app_info');
  const missing = await window.__SHELL__.core.invoke('no_such_cmd').then(() => 'resolved', (e) => e.message);
  let wrong = 0, answered = 0, n = 0;
  for (let wave = 0; wave < 60; wave++) {
    const asked = [];
    for (let i = 0; i < 100; i++, n++) {
      const want = n;
      asked.push(window.__SHELL__.core.invoke('echo', { n: want }).then((v) => {
        answered++;
        if (v.n !== want || v.text.length !== (want % 64) * 97) wrong++;
      }));
    }
    await Promise.all(asked);
    if (wave % 10 === 9) await new Promise((r) => setTimeout(r, 1200));
  }
  return JSON.stringify({ name: info.name, missing, answered, wrong });
)js";

void on_asked_again(GObject* view, GAsyncResult* res, gpointer) {
  const nlohmann::json want = {
      {"name", "岚途客下载站"}, {"missing", "未找到命令：no_such_cmd"}, {"answered", 6000}, {"wrong", 0}};
  if (!qel::test::holds_all(qel::test::finished_script_json(view, res), want))
    return finish(false, "the new page's calls were not answered");
  finish(true, "");
}

// Once every late answer has reached the main thread (the marker is posted after them), the
// new page calls again.
void answer_late(WebKitWebView* view) {
  std::thread([view, held = std::move(g_held)]() mutable {
    std::this_thread::sleep_for(kLate);
    std::vector<std::thread> workers;
    for (auto& answer : held) {
      workers.emplace_back([answer = std::move(answer)]() mutable {
        answer(nlohmann::json{{"late", true}});
        ++g_answered;
      });
    }
    for (auto& w : workers) w.join();
    qel::test::post_to_main([view] {
      if (g_replies->pending() != 0) return finish(false, "answers for the gone page were held");
      webkit_web_view_call_async_javascript_function(view, kAskAgain, -1, nullptr, nullptr, nullptr, nullptr,
                                                     on_asked_again, nullptr);
    });
  }).detach();
  g_held.clear();
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_numbers.restart();
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++g_loads == 1) {
    webkit_web_view_call_async_javascript_function(view, kAskMany, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    // Reloads once all fifty wait on their answers.
    g_timeout_add(
        20,
        [](gpointer v) -> gboolean {
          if (g_held.size() < kPending) return G_SOURCE_CONTINUE;
          if (g_replies->pending() < kPending) {
            finish(false, "the waiting calls were not held");
            return G_SOURCE_REMOVE;
          }
          webkit_web_view_reload(WEBKIT_WEB_VIEW(v));
          return G_SOURCE_REMOVE;
        },
        view);
    return;
  }
  if (g_loads == 2) {
    if (g_replies->pending() != 0) return finish(false, "the reload kept the gone page's replies");
    answer_late(view);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  PageReplies replies([](const qel::Result<nlohmann::json>& outcome) { return g_numbers.reply_json(outcome); },
                      qel::test::post_to_main);
  g_replies = &replies;
  WebKitWebView* view = qel::test::make_page_view(replies, on_call);
  if (!view) return 1;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_uri(view, std::string(ctx::kStartUrl).c_str());
  qel::test::run_offscreen(view, 280);
  std::printf("late answers: %d of %d\n", g_answered.load(), kPending);
  return g_exit;
}
