// The embedded pages in a real WebKitGTK view: the custom scheme answers from the page table
// with the security policy, and the injected page API reaches a native handler and back.
// Run under Xvfb by CTest; exit code 0 when every check in the page holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "webkit_view.hpp"

namespace ctx = qel::context;
using qel::test::post_to_main;

namespace {

// Stays 1 until on_checked clears it, so a run stopped by the time limit, with no result from the
// page, exits as a failure.
int g_exit = 1;
WebKitWebView* g_view = nullptr;

ctx::WindowEventNumbers g_numbers;

// Uses the view and g_numbers, so it runs on the main thread; the worker in on_call reaches it
// through post_to_main.
void send_event(const char* name, const nlohmann::json& payload) {
  const std::string script = g_numbers.delivery_script(name, payload);
  webkit_web_view_evaluate_javascript(g_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A stand-in for the dispatcher, numbering events and replies as the shell does: enough to
// see values, sentences and events travel, and a worker's burst of events arrive before the
// reply that follows them.
void on_call(const std::string& text, qel::shell::PageReplies::Answer answer) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  const std::string cmd = msg.is_object() ? msg.value("cmd", "") : "";
  if (cmd == "ai_stream") {
    // The worker posts all 200 events before it calls answer, each with its own copy of i. kChecks
    // looks at its records as soon as the reply resolves, so a reply that overtook event 200 would
    // leave 199 records and make `ordered` false.
    std::thread([answer = std::move(answer)] {
      for (int i = 1; i <= 200; ++i)
        post_to_main([i] { send_event("ai:stream", {{"requestId", "r"}, {"event", {{"type", "delta"}, {"n", i}}}}); });
      answer(nlohmann::json(nullptr));
    }).detach();
    // answer has been moved into the thread, so the code below must not run.
    return;
  }
  // The error is the default and known commands replace it; no_such_cmd keeps it, and on_checked
  // compares the page's `error` with this text.
  qel::Result<nlohmann::json> outcome = qel::Error{"未找到命令：" + cmd};
  if (cmd == "get_app_info") outcome = nlohmann::json{{"name", "岚途客下载站"}};
  if (cmd == "window_max_toggle") {
    // Sent ahead of the reply, since the page reads `seen` right after the invoke resolves.
    send_event("win:maximized", true);
    outcome = nlohmann::json(nullptr);
  }
  answer(std::move(outcome));
}

// The body of an async function, which is why it can await and return. The violation listener is
// added before the inline script and the images are tried, or their reports would be missed. A
// refused connection would also give 'blocked' for the outside picture, so the img-src report is
// what ties that result to the policy; the page's own logo shows that images do load.
constexpr const char* kChecks = R"js(
  const out = {};
  const shell = window.__SHELL__;
  out.keys = Object.keys(shell).sort().join(',');
  out.info = (await shell.core.invoke('get_app_info')).name;
  out.error = await shell.core.invoke('no_such_cmd').then(() => 'resolved', (e) => e instanceof Error ? e.message : 'not an Error');
  const seen = [];
  const unlisten = await shell.event.listen('win:maximized', (e) => seen.push(e.payload));
  await shell.core.invoke('window_max_toggle');
  out.event = JSON.stringify(seen);
  unlisten();
  const records = [];
  await shell.event.listen('ai:stream', (e) => records.push(e.payload.event.n));
  await shell.core.invoke('ai_stream', { body: {} });
  out.ordered = records.length === 200 && records.every((n, i) => n === i + 1);
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective || e.violatedDirective));
  window.__inlineRan = false;
  const s = document.createElement('script');
  s.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(s);
  out.inlineRan = window.__inlineRan;
  out.image = await new Promise((r) => {
    const img = new Image();
    img.onload = () => r('loaded');
    img.onerror = () => r('blocked');
    img.src = 'http://127.0.0.1:9/picture.png';
  });
  out.own = await new Promise((r) => {
    const img = new Image();
    img.onload = () => r('loaded');
    img.onerror = () => r('blocked');
    img.src = 'assets/startup-logo.png';
  });
  // The violation reports arrive as events of their own: wait for both (the view's own
  // timeout ends a run where they never come).
  const reported = (d) => violations.some((v) => v.startsWith(d));
  while (!reported('img-src') || !reported('script-src')) await new Promise((r) => setTimeout(r, 20));
  out.violations = violations.sort().join(',');
  return JSON.stringify(out);
)js";

void on_checked(GObject* view, GAsyncResult* res, gpointer) {
  const nlohmann::json got = qel::test::finished_script_json(view, res);
  const nlohmann::json want = {{"keys", "core,event"}, {"info", "岚途客下载站"}, {"error", "未找到命令：no_such_cmd"},
                               {"event", "[true]"},    {"ordered", true},        {"inlineRan", false},
                               {"image", "blocked"},   {"own", "loaded"}};
  bool ok = qel::test::holds_all(got, want);
  // A script that failed gives a discarded value, for which holds_all is false; value() would
  // throw on it, hence the test of ok first.
  const std::string violations = ok ? got.value("violations", "") : "";
  // Searched as substrings, because the reported directive can have a longer name:
  // "img-src,script-src-elem" passes.
  if (ok && (violations.find("img-src") == std::string::npos || violations.find("script-src") == std::string::npos)) {
    std::fprintf(stderr, "expected img-src and script-src violations, got %s\n", violations.c_str());
    ok = false;
  }
  g_exit = ok ? 0 : 1;
  gtk_main_quit();
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_numbers.restart();
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kChecks, -1, nullptr, nullptr, nullptr, nullptr, on_checked,
                                                 nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Lives in main's frame because the view's message route keeps a pointer to it while the main
  // loop runs.
  qel::shell::PageReplies replies(
      [](const qel::Result<nlohmann::json>& outcome) { return g_numbers.reply_json(outcome); }, post_to_main);
  g_view = qel::test::make_page_view(replies, on_call);
  if (!g_view) return 1;
  g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_uri(g_view, std::string(ctx::kStartUrl).c_str());
  qel::test::run_offscreen(g_view, 60);
  return g_exit;
}
