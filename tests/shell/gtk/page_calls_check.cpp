// The window's page calls in a real WebKitGTK view, read as the shell reads them: a large call
// (a whole chat history) is read while the main loop keeps turning, and the calls still reach
// the native side in the order the page made them: a load sent right after a save, without
// waiting for it, sees the save.
// The large call's reading waits until the main loop has run a step posted after the reading
// began; where the reading held the main loop itself, that step could not run and the wait gives
// up, bounded, with the failure said.
// Run under Xvfb by CTest; exit code 0 when every check holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/page_api.hpp"
#include "context/app_context.hpp"
#include "context/webkit_view.hpp"
#include "shell/page_call_reader.hpp"

namespace ctx = qel::context;
using qel::shell::PageCallReader;
using qel::shell::PageReplies;

namespace {

// A bound on a hang, never reached when the check passes.
constexpr auto kTurnLimit = std::chrono::seconds(30);

int g_exit = 1;
ctx::WindowEventNumbers g_numbers;
PageCallReader* g_reader = nullptr;
std::vector<std::string> g_dispatched;  // the check's commands in the order they reached the native side
std::size_t g_saved_bytes = 0;
bool g_turned_while_reading = false;
bool g_large_read_on_main = false;

void finish(bool ok, const char* why) {
  if (!ok) std::fprintf(stderr, "%s\n", why);
  g_exit = ok ? 0 : 1;
  gtk_main_quit();
}

// Holds the reading of a large call until the main loop has run a step posted now.
bool main_loop_turns() {
  struct Turn {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
  };
  auto turn = std::make_shared<Turn>();
  // A source of the main loop's own, never run where it is added.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<std::shared_ptr<Turn>*>(p);
        std::lock_guard lock((*t)->mutex);
        (*t)->done = true;
        (*t)->ran.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Turn>(turn), [](gpointer p) { delete static_cast<std::shared_ptr<Turn>*>(p); });
  std::unique_lock lock(turn->mutex);
  return turn->ran.wait_for(lock, kTurnLimit, [&] { return turn->done; });
}

void dispatch(const std::string& command, const nlohmann::json& args, PageReplies::Answer answer) {
  // The start page makes calls of its own; only the check's count.
  if (command == "save" || command == "load" || command == "no_such_cmd") g_dispatched.push_back(command);
  if (command == "save") {
    g_saved_bytes = args.value("history", std::string()).size();
    return answer(nlohmann::json{{"saved", g_saved_bytes}});
  }
  if (command == "load") return answer(nlohmann::json{{"bytes", g_saved_bytes}});
  answer(qel::Error{"未找到命令：" + command});
}

// As the window's shell hands a call on.
void on_call(PageReplies::Call held) {
  const bool large = held.text.size() > qel::shell::kLargeCallBytes;
  g_reader->take(held.text.size(), [converted = std::move(held.converted), text = held.text,
                                    answer = std::move(held.answer), large]() mutable {
    if (large) {
      g_large_read_on_main = g_main_context_is_owner(g_main_context_default());
      g_turned_while_reading = main_loop_turns();
    }
    auto call = std::make_shared<qel::Result<ctx::PageCall>>(ctx::read_page_call(text));
    return std::function<void()>([call, answer]() mutable {
      if (!*call) return answer(call->take_error());
      dispatch((*call)->command, (*call)->args, std::move(answer));
    });
  });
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
    return finish(false, "the calls reached the native side out of their order");
  if (g_large_read_on_main || !g_turned_while_reading)
    return finish(false, "the main loop stood still while the large call was read");
  finish(true, "");
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_numbers.restart();
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kAsk, -1, nullptr, nullptr, nullptr, nullptr, on_asked, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  PageReplies replies([](const qel::Result<nlohmann::json>& outcome) { return g_numbers.reply_json(outcome); },
                      qel::test::post_to_main);
  PageCallReader reader(qel::test::post_to_main);
  g_reader = &reader;
  WebKitWebView* view = qel::test::make_page_view_for_held_calls(replies, on_call);
  if (!view) return 1;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_uri(view, std::string(ctx::kStartUrl).c_str());
  qel::test::run_offscreen(view, 240);
  return g_exit;
}
