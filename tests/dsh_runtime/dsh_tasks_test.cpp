#include "dsh_runtime/dsh_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iomanip>
#include <sstream>
#include <thread>

#include "fake_child_support.hpp"

namespace qel {
namespace {

using nlohmann::json;
using qel::testing::FakeChild;
using qel::testing::kRequestId;
using qel::testing::own_children;

// One task against a fake child; `on_event` sees every dsh:event payload.
// The account keeper's assistant hook, as the client wires it.
struct TasksOnSwitch final : AiService {
  DshTasks* tasks;
  explicit TasksOnSwitch(DshTasks* t) : tasks(t) {}
  void cancel_account_tasks() override { tasks->cancel_all(); }
};

Neighbours switching(DshTasks& tasks) {
  Neighbours n;
  n.ai = std::make_shared<TasksOnSwitch>(&tasks);
  return n;
}

// Every task here runs a fake child on the real Node.js.
class DshRun : public ::testing::Test {
 protected:
  void SetUp() override { QEL_REQUIRE_NODE24(); }
};
using DshReply = DshRun;

struct Harness {
  DshTasks tasks;
  AccountState account{switching(tasks)};
  std::function<void(const json&)> on_event = [](const json&) {};
  std::vector<json> events;
  std::mutex mutex;

  Harness() { account.set_account("1001"); }

  DshTaskEnv env(const FakeChild& child, std::chrono::steady_clock::duration deadline = kDshTaskDeadline) {
    DshTaskEnv e;
    e.account = &account;
    e.prepare = [paths = child.paths] { return Result<DshRuntimePaths>(paths); };
    e.run_blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    e.emit = [this](const json& payload) {
      {
        std::lock_guard lock(mutex);
        events.push_back(payload);
      }
      on_event(payload);
      return true;
    };
    e.deadline = deadline;
    return e;
  }

  Result<json> run(const FakeChild& child, const std::string& id = kRequestId, json messages = json::array(),
                   const std::string& mode = "read", std::chrono::steady_clock::duration deadline = kDshTaskDeadline) {
    return tasks.run(env(child, deadline), id, messages, mode, "1001");
  }

  // Answers every request with `result` as soon as it is emitted.
  void answer_all(json result) {
    on_event = [this, result](const json& payload) {
      auto st = tasks.reply(account, payload["requestId"], payload["event"]["callId"], result, std::nullopt);
      EXPECT_TRUE(st) << st.error();
    };
  }

  void expect_clean() {
    std::lock_guard lock(tasks.requests().mutex);
    EXPECT_TRUE(tasks.requests().records.empty());
    EXPECT_TRUE(own_children().empty());
  }
};

std::string sentence(const Result<json>& r) { return r ? "ok:" + r->dump() : r.error(); }

TEST_F(DshRun, LinesFromTheChild) {
  const std::string done = R"({"type":"done","result":1})";
  auto padded = [&](std::size_t bytes) { return done + std::string(bytes - done.size(), ' '); };
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::string pad220000 = padded(220'000), pad220001 = padded(220'001);
  const std::vector<Case> cases = {
      {"ready then done", "await ready(); await next(); await out({type:'done', result:{rounds:1}});",
       R"(ok:{"rounds":1})"},
      {"done without result", "await out({type:'done'});", "ok:null"},
      {"done before ready", "await next(); await raw('" + done + "\\n'); await ready();", "ok:1"},
      {"220,000 bytes", "await raw('" + pad220000 + "\\n');", "ok:1"},
      {"220,000 bytes and CR LF", "await raw('" + pad220000 + "\\r\\n');", "ok:1"},
      {"220,001 bytes", "await raw('" + pad220001 + "\\n');", "DSH 输出过长"},
      {"220,001 bytes never ended", "await raw('" + pad220001 + "'); await new Promise(() => {});", "DSH 输出过长"},
      {"a last line without line feed", "await raw('" + done + "'); process.exit(0);", "ok:1"},
      {"an empty line", "await raw('\\n');", "DSH 输出无效"},
      {"bad JSON", "await raw('{\"type\"\\n');", "DSH 输出无效"},
      {"invalid UTF-8", "await new Promise((r) => process.stdout.write(Buffer.from([0x7b, 0xff, 0x0a]), r));",
       "DSH 运行时连接中断"},
      {"a list", "await raw('[]\\n');", "DSH 输出类型不支持"},
      {"an unknown type", "await out({type:'hello'});", "DSH 输出类型不支持"},
      {"engine one byte off", "await out({type:'ready', engine:'DeepSeek Harnesz', version:'x'});", "DSH 身份不符"},
      {"an error of 1,500 characters", "await out({type:'error', message:'错'.repeat(1500)});",
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "错";
         return s;
       }()},
      {"an error without message", "await out({type:'error'});", "DSH 执行失败"},
      {"a silent exit", "process.exit(0);", "DSH 提前结束，未确认任务完成"},
      {"a request without call id", "await out({type:'request', kind:'model'});", "DSH 调用缺少标识"},
      {"a request with a bad call id", "await out({type:'request', callId:'x', kind:'model'});", "DSH 调用无效"},
      {"a request of another kind", "await out({type:'request', callId:uuid(1), kind:'shell'});", "DSH 调用无效"},
      {"a second pending call",
       "await out({type:'request', callId:uuid(1), kind:'model'}); await out({type:'request', callId:uuid(2), kind:'tool'});",
       "DSH 并发调用未获支持"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    FakeChild child(c.body);
    EXPECT_EQ(sentence(h.run(child)), c.expected);
    h.expect_clean();
  }
}

TEST_F(DshRun, TwentyFourRequestsAreFineTheTwentyFifthEndsTheTask) {
  for (auto [count, expected] :
       {std::pair{24, std::string(R"(ok:"fine")")}, std::pair{25, std::string("本轮 DSH 工具步骤达到上限")}}) {
    Harness h;
    h.answer_all(json{{"ok", true}});
    // The 25th request is malformed on purpose: the count comes first.
    FakeChild child(
        "await next(); for (let i = 1; i <= 24; i++) { await out({type:'request', callId:uuid(i), kind:'tool', payload:{i}}); await next(); }"
        "if (" +
        std::to_string(count) + " === 25) await out({type:'request'}); await out({type:'done', result:'fine'});");
    EXPECT_EQ(sentence(h.run(child)), expected);
    EXPECT_EQ(h.events.size(), 24u);
    EXPECT_EQ(
        h.events[0],
        json::parse(
            R"({"event":{"callId":"00000000-0000-4000-8000-000000000001","kind":"tool","payload":{"i":1},"type":"request"},"requestId":")" +
            std::string(kRequestId) + "\"}"));
    h.expect_clean();
  }
}

TEST_F(DshRun, StartLineCarriesTheTask) {
  Harness h;
  FakeChild child("const start = await next(); await out({type:'done', result:start});");
  json messages = json::array({{{"role", "user"}, {"content", "你好"}}});
  auto result = h.run(child, kRequestId, messages, "full");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (json{{"type", "start"},
                           {"input", {{"messages", messages}, {"mode", "full"}, {"requestId", kRequestId}}}}));
}

TEST_F(DshRun, Admission) {
  auto messages_of = [](std::size_t bytes) {
    json m = json::array({{{"content", ""}, {"role", "user"}}});
    m[0]["content"] = std::string(bytes - m.dump().size(), 'x');
    return m;
  };
  struct Case {
    const char* name;
    std::string id;
    std::string mode;
    json messages;
    std::string expected;
  };
  const std::string fine = R"(ok:"fine")";
  for (const auto& c : std::vector<Case>{
           {"upper-case id", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "read", json::array(), fine},
           {"braced id", "{1b4e28ba-2fa1-11d2-883f-0016d3cca42}", "read", json::array(), "DSH 请求无效"},
           {"id missing a hyphen", "1b4e28ba2fa1-11d2-883f-0016d3cca4270", "read", json::array(), "DSH 请求无效"},
           {"35-character id", "1b4e28ba-2fa1-11d2-883f-0016d3cca42", "read", json::array(), "DSH 请求无效"},
           {"mode Off", kRequestId, "Off", json::array(), "DSH 请求无效"},
           {"mode off", kRequestId, "off", json::array(), fine},
           {"messages not a list", kRequestId, "read", json::object(), "DSH 请求无效"},
           {"80,000 bytes", kRequestId, "read", messages_of(80'000), fine},
           {"80,001 bytes", kRequestId, "read", messages_of(80'001), "DSH 请求无效"},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    FakeChild child("await next(); await out({type:'done', result:'fine'});");
    EXPECT_EQ(sentence(h.run(child, c.id, c.messages, c.mode)), c.expected);
    h.expect_clean();
  }
}

TEST_F(DshRun, AccountAndOwnerAreChecked) {
  Harness h;
  FakeChild child("await out({type:'done', result:'fine'});");
  EXPECT_EQ(sentence(h.tasks.run(h.env(child), kRequestId, json::array(), "read", "1002")),
            "账号已变化，旧 DSH 请求未启动");
  h.account.clear_account();
  EXPECT_EQ(sentence(h.run(child)), std::string(kSignInFirstText));
}

TEST_F(DshRun, ARequestThePagesCannotReceiveEndsTheTask) {
  Harness h;
  FakeChild child("await out({type:'request', callId:uuid(1), kind:'model'}); await new Promise(() => {});");
  auto env = h.env(child);
  env.emit = [](const json&) { return false; };
  EXPECT_EQ(sentence(h.tasks.run(env, kRequestId, json::array(), "read", "1001")), "DSH 界面连接已关闭");
  h.expect_clean();
}

TEST_F(DshRun, EarlyCancelIsConsumedOnce) {
  Harness h;
  FakeChild child("await next(); await out({type:'done', result:'fine'});");
  h.tasks.cancel(kRequestId);
  EXPECT_EQ(sentence(h.run(child)), "DSH 请求已取消");
  EXPECT_EQ(sentence(h.run(child)), R"(ok:"fine")");
}

TEST_F(DshRun, SecondTaskIsRefusedAndTheFirstGoesOn) {
  Harness h;
  std::promise<void> asked;
  h.on_event = [&](const json&) { asked.set_value(); };
  FakeChild first(
      "await next(); await out({type:'request', callId:uuid(1), kind:'model'}); const r = await next(); await out({type:'done', result:r.result});");
  auto running = std::async(std::launch::async, [&] { return h.run(first); });
  asked.get_future().wait();
  FakeChild second("await out({type:'done', result:'second'});");
  EXPECT_EQ(sentence(h.run(second, "2b4e28ba-2fa1-11d2-883f-0016d3cca427")), "已有 DSH 任务正在执行");
  ASSERT_TRUE(h.tasks.reply(h.account, kRequestId, "00000000-0000-4000-8000-000000000001", "first", std::nullopt));
  EXPECT_EQ(sentence(running.get()), R"(ok:"first")");
  h.expect_clean();
}

TEST_F(DshRun, DeadlineEndsTheTaskAndALateReplyFindsNothing) {
  Harness h;
  std::string call_id;
  h.on_event = [&](const json& payload) { call_id = payload["event"]["callId"]; };
  FakeChild child("await out({type:'request', callId:uuid(7), kind:'model'}); await new Promise(() => {});");
  EXPECT_EQ(sentence(h.run(child, kRequestId, json::array(), "read", std::chrono::milliseconds(300))),
            "DSH 任务等待已超时");
  h.expect_clean();
  EXPECT_EQ(h.tasks.reply(h.account, kRequestId, "00000000-0000-4000-8000-000000000007", nullptr, std::nullopt).error(),
            "DSH 任务已结束");
}

TEST_F(DshRun, CancelSignOutAndAccountSwitchStopTheTask) {
  // While an answer is pending; a sign-out followed by a sign-in leaves someone signed in by
  // the time the task sees its stop.
  const std::vector<std::pair<const char*, std::function<void(Harness&)>>> stops = {
      {"cancel, twice",
       [](Harness& h) {
         h.tasks.cancel(kRequestId);
         h.tasks.cancel(kRequestId);
       }},
      {"account switch", [](Harness& h) { h.account.set_account("1002"); }},
      {"sign-out", [](Harness& h) { h.account.clear_account(); }},
      {"sign-out and sign-in",
       [](Harness& h) {
         h.account.clear_account();
         h.account.set_account("1001");
       }},
  };
  for (const auto& [what, stop] : stops) {
    Harness h;
    h.on_event = [&, stop = stop](const json&) { stop(h); };
    FakeChild child("await out({type:'request', callId:uuid(1), kind:'model'}); await new Promise(() => {});");
    EXPECT_EQ(sentence(h.run(child)), "已停止 DSH 任务") << what;
    h.expect_clean();
  }
}

TEST_F(DshRun, CancelWhilePreparingStopsWithoutWaitingForIt) {
  Harness h;
  FakeChild child("await out({type:'done'});");
  auto env = h.env(child);
  std::promise<void> release;
  auto released = release.get_future().share();
  env.prepare = [released, paths = child.paths] {
    released.wait();
    return Result<DshRuntimePaths>(paths);
  };
  std::thread canceller([&] {
    for (;;) {
      {
        std::lock_guard lock(h.tasks.requests().mutex);
        if (!h.tasks.requests().records.empty()) break;
      }
      std::this_thread::yield();
    }
    h.tasks.cancel(kRequestId);
  });
  EXPECT_EQ(sentence(h.tasks.run(env, kRequestId, json::array(), "read", "1001")), "已停止 DSH 初始化");
  canceller.join();
  release.set_value();
  h.expect_clean();
}

TEST_F(DshRun, PreparationFailuresPassTheirSentence) {
  Harness h;
  FakeChild child("");
  auto env = h.env(child);
  env.prepare = [] { return Result<DshRuntimePaths>(fail("内置 Node 完整性校验失败")); };
  EXPECT_EQ(sentence(h.tasks.run(env, kRequestId, json::array(), "read", "1001")), "内置 Node 完整性校验失败");
  env.prepare = []() -> Result<DshRuntimePaths> { throw std::runtime_error("boom"); };
  EXPECT_EQ(sentence(h.tasks.run(env, kRequestId, json::array(), "read", "1001")), "无法准备内置 DSH");
  env.prepare = [] {
    return Result<DshRuntimePaths>(DshRuntimePaths{"/nonexistent/node", "/nonexistent/runtime.mjs"});
  };
  EXPECT_EQ(sentence(h.tasks.run(env, kRequestId, json::array(), "read", "1001")),
            "无法启动内置 DSH；请检查安全软件或运行权限");
  h.expect_clean();
}

// dsh_reply and dsh_cancel while a task waits for its one pending call.
TEST_F(DshReply, RepliesToAWaitingCall) {
  const std::string call = "00000000-0000-4000-8000-000000000001";
  Harness h;
  std::promise<void> asked;
  h.on_event = [&](const json&) { asked.set_value(); };
  FakeChild child(
      "await next(); await out({type:'request', callId:uuid(1), kind:'tool'}); const r = await next();"
      "await out({type:'done', result:r});");
  auto running = std::async(std::launch::async, [&] { return h.run(child); });
  asked.get_future().wait();
  EXPECT_EQ(h.tasks.reply(h.account, kRequestId, "not-a-uuid", nullptr, std::nullopt).error(), "DSH 回复标识无效");
  EXPECT_EQ(h.tasks.reply(h.account, "2b4e28ba-2fa1-11d2-883f-0016d3cca427", call, nullptr, std::nullopt).error(),
            "DSH 任务已结束");
  EXPECT_EQ(h.tasks.reply(h.account, kRequestId, "00000000-0000-4000-8000-000000000002", nullptr, std::nullopt).error(),
            "DSH 操作已过期");
  const std::string big(
      220'001 -
          std::string(R"({"callId":"00000000-0000-4000-8000-000000000001","error":null,"result":"","type":"reply"})")
              .size(),
      'x');
  EXPECT_EQ(h.tasks.reply(h.account, kRequestId, call, big, std::nullopt).error(), "DSH 回复过长");
  ASSERT_TRUE(h.tasks.reply(h.account, kRequestId, call, nullptr, std::string("读取失败")));
  EXPECT_EQ(h.tasks.reply(h.account, kRequestId, call, nullptr, std::nullopt).error(), "DSH 操作已过期");
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (json{{"callId", call}, {"error", "读取失败"}, {"result", nullptr}, {"type", "reply"}}));
  h.expect_clean();
}

TEST_F(DshReply, AfterCancelOrAccountSwitch) {
  const std::string call = "00000000-0000-4000-8000-000000000001";
  for (bool cancelled : {true, false}) {
    Harness h;
    std::promise<std::string> outcome;
    h.on_event = [&](const json&) {
      if (cancelled) {
        // The cancel is seen by the task at its next wait; the reply is refused before.
        std::lock_guard lock(h.tasks.requests().mutex);
        h.tasks.requests().records.begin()->second.cancel.set();
      } else {
        h.account.set_account("1002");
      }
      auto first = h.tasks.reply(h.account, kRequestId, call, nullptr, std::nullopt);
      auto second = h.tasks.reply(h.account, kRequestId, call, nullptr, std::nullopt);
      outcome.set_value((first ? std::string("ok") : first.error()) + "|" +
                        (second ? std::string("ok") : second.error()));
    };
    FakeChild child("await out({type:'request', callId:uuid(1), kind:'model'}); await new Promise(() => {});");
    auto result = h.run(child);
    EXPECT_EQ(outcome.get_future().get(),
              cancelled ? "DSH 已停止|DSH 操作已过期" : "账号已变化，原操作已停止|账号已变化，原操作已停止");
    EXPECT_EQ(sentence(result), "已停止 DSH 任务");
    h.expect_clean();
  }
}

TEST(DshCancel, EarlyCancellationList) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  DshTasks tasks([&] { return now; });
  auto id = [](int n) {
    std::ostringstream s;
    s << "00000000-0000-4000-8000-" << std::setw(12) << std::setfill('0') << n;
    return s.str();
  };
  tasks.cancel("not-a-uuid");
  EXPECT_TRUE(tasks.cancelled().entries.empty());
  for (int n = 0; n < 129; ++n) {
    tasks.cancel(id(n));
    now += std::chrono::milliseconds(1);
  }
  EXPECT_EQ(tasks.cancelled().entries.size(), 128u);
  EXPECT_FALSE(tasks.cancelled().entries.count(id(0)));
  EXPECT_TRUE(tasks.cancelled().entries.count(id(1)));

  // An old entry stays until a later cancel prunes it.
  now += std::chrono::seconds(120);
  EXPECT_TRUE(tasks.cancelled().entries.count(id(1)));
  tasks.cancel(id(500));
  EXPECT_EQ(tasks.cancelled().entries.size(), 1u);
}

}  // namespace
}  // namespace qel
