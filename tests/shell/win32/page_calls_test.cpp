// The pages' calls on the Windows window's loop, read as the shell reads them: a large call is
// read while the loop keeps turning, and the calls are handed on, on the loop's thread, in the
// order they came.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/page_api.hpp"
#include "shell/page_call_reader.hpp"
#include "shell/win32/main_thread.hpp"
#include "shell/win32/support.hpp"
#include "shell/win32/web_messages.hpp"

namespace qel::shell::win32 {
namespace {

using nlohmann::json;

TEST(PageCalls, ALargeCallIsReadWhileTheLoopTurnsAndCallsKeepTheirOrder) {
  auto queue = MainThreadQueue::create();
  ASSERT_TRUE(queue);
  PageCallReader reader([queue](std::function<void()> step) { queue->post(std::move(step)); });
  std::vector<std::string> handed_on;
  std::atomic<bool> read_on_loop_thread{false}, turned{false};

  // A large call's reading waits until the loop has run a step posted after the reading began,
  // bounded: where the reading held the loop, the step cannot run and the wait gives up.
  const auto loop_turns = [queue] {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    queue->post([ran] { *ran = true; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*ran && std::chrono::steady_clock::now() < end) Sleep(5);
    return ran->load();
  };
  const auto message = [](int id, const json& call) {
    return json{{"kind", "invoke"}, {"id", id}, {"call", call.dump()}}.dump();
  };
  const std::string history(8 * 1024 * 1024, 'x');
  const std::string texts[] = {
      message(1, {{"cmd", "ai_history_save"}, {"args", {{"envelope", history}}}}),
      message(2, {{"cmd", "ai_history_load"}, {"args", json::object()}}),
      R"({"kind":"window","action":"move"})",
  };
  for (const std::string& text : texts) {
    const bool large = text.size() > kLargeCallBytes;
    reader.take(text.size(), [&, text, large]() -> std::function<void()> {
      if (large) {
        read_on_loop_thread = queue->on_main_thread();
        turned = loop_turns();
      }
      const WebMessage routed = route_web_message(text);
      if (const auto* call = std::get_if<InvokeMessage>(&routed)) {
        auto read = std::make_shared<Result<context::PageCall>>(context::read_page_call(call->call));
        return [&, read] { handed_on.push_back(*read ? (*read)->command : read->error()); };
      }
      if (std::holds_alternative<TitleBarMessage>(routed)) return [&] { handed_on.push_back("title bar"); };
      return nullptr;
    });
  }
  ASSERT_TRUE(testing::pump_until([&] { return handed_on.size() == 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(handed_on, (std::vector<std::string>{"ai_history_save", "ai_history_load", "title bar"}));
  EXPECT_FALSE(read_on_loop_thread);
  EXPECT_TRUE(turned) << "the loop stood still while the large call was read";
}

}  // namespace
}  // namespace qel::shell::win32
