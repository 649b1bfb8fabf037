// The real Node 24 running the built bundle, the test answering as the pages do.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dsh_runtime/dsh_tasks.hpp"
#include "fake_child_support.hpp"
#include "platform/child_process.hpp"

namespace qel {
namespace {

using nlohmann::json;
using qel::testing::kRequestId;
using qel::testing::node24;
using qel::testing::own_children;
using qel::testing::TempDir;

// Taken from the build directory, so the tests run what the build last produced. If it is absent,
// copy_file throws and the test fails, whereas an absent Node.js only skips it.
std::filesystem::path built_bundle() { return std::filesystem::path(QEL_BINARY_DIR) / "runtime" / "runtime.mjs"; }

// Carries an account switch to the running tasks as a cancellation of all of them. It holds a bare
// pointer, so the DshTasks must outlive it.
struct EndToEndTasksOnSwitch final : AiService {
  DshTasks* tasks;
  explicit EndToEndTasksOnSwitch(DshTasks* t) : tasks(t) {}
  void cancel_account_tasks() override { tasks->cancel_all(); }
};

class DshEndToEnd : public ::testing::Test {
 protected:
  // The skip macro returns only from the function it stands in; in SetUp it also keeps the test
  // body from running.
  void SetUp() override { QEL_REQUIRE_NODE24(); }
};

// One task run with the test in the role of the pages: run() emits requests to on_request, which
// answers them through reply(), cancels, or switches the account.
struct EndToEnd {
  TempDir dir;
  DshTasks tasks;
  // The lambda runs at once, while the members are being built. It takes the address of tasks,
  // which must therefore stay declared above account: built before it and destroyed after it.
  AccountState account{[this] {
    Neighbours n;
    n.ai = std::make_shared<EndToEndTasksOnSwitch>(&tasks);
    return n;
  }()};
  DshRuntimePaths paths;
  // Set this before run(): emit calls it unchecked, and an empty std::function throws.
  std::function<void(const json& request)> on_request;

  EndToEnd() {
    account.set_account("1001");
    paths.node = node24();
    paths.runtime = dir / "runtime.mjs";
    std::filesystem::copy_file(built_bundle(), paths.runtime);
  }

  // The request's callId pairs the answer with its question. A refused reply is recorded as a
  // failure but does not stop the run.
  void reply(const json& request, json result, std::optional<std::string> error = std::nullopt) {
    auto st = tasks.reply(account, kRequestId, request["callId"], std::move(result), std::move(error));
    EXPECT_TRUE(st) << st.error();
  }

  Result<json> run(const std::string& mode = "read") {
    DshTaskEnv env;
    env.account = &account;
    env.prepare = [this] { return Result<DshRuntimePaths>(paths); };
    env.run_blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    env.emit = [this](const json& payload) {
      // Called inside emit, so a reply or a cancellation can arrive before emit has returned.
      on_request(payload["event"]);
      return true;
    };
    // The last message is the prompt and the one before it is history, hence the importedMessages
    // count of 1 expected below.
    json messages =
        json::array({{{"role", "user"}, {"content", "之前"}}, {{"role", "user"}, {"content", "模组没加载"}}});
    return tasks.run(env, kRequestId, messages, mode, "1001");
  }
};

// The arguments are JSON text inside a string, as models send them; the tool request must carry
// them parsed, as an object.
json tool_call_answer() {
  return {
      {"text", ""},
      {"calls",
       json::array({{{"id", "call_1"},
                     {"type", "function"},
                     {"function", {{"name", "local_diagnostics"}, {"arguments", R"({"operation":"environment"})"}}}}})},
      {"reasoningContent", "先看环境"},
      {"reasoningReceipt", {{"signature", "sig"}}}};
}

TEST_F(DshEndToEnd, OneToolCallResolvesWithTheCounts) {
  EndToEnd t;
  std::vector<std::string> kinds;
  t.on_request = [&](const json& request) {
    // Recorded before the branches, so a size of 1 below means the first model request; the second
    // one arrives at size 3, after the tool.
    kinds.push_back(request["kind"]);
    if (request["kind"] == "tool") {
      EXPECT_EQ(request["payload"], (json{{"callId", "call_1"}, {"request", {{"operation", "environment"}}}}));
      t.reply(request, {{"os", "linux"}});
    } else if (kinds.size() == 1) {
      t.reply(request, tool_call_answer());
    } else {
      EXPECT_EQ(request["payload"]["messages"].back()["content"], R"({"os":"linux"})");
      t.reply(request, {{"text", "好了"}, {"calls", json::array()}});
    }
  };
  auto result = t.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["engine"], "DeepSeek Harness");
  EXPECT_EQ((*result)["rounds"], 2);
  EXPECT_EQ((*result)["toolCalls"], 1);
  EXPECT_EQ((*result)["importedMessages"], 1);
  EXPECT_EQ(kinds, (std::vector<std::string>{"model", "tool", "model"}));
  // On Linux a child that has ended but was not waited for still counts here, so this also proves
  // that it was reaped.
  EXPECT_TRUE(own_children().empty());
}

TEST_F(DshEndToEnd, AFailedReplyReachesTheRejection) {
  EndToEnd t;
  t.on_request = [&](const json& request) { t.reply(request, nullptr, std::string("AI 服务暂不可用")); };
  EXPECT_EQ(t.run().error(), "AI 服务暂不可用");
}

TEST_F(DshEndToEnd, CancelAndAccountSwitchKillTheChild) {
  for (bool account_switch : {false, true}) {
    EndToEnd t;
    // No reply is ever sent, so the run can end only through the cancellation.
    t.on_request = [&](const json&) {
      if (account_switch) t.account.set_account("1002");
      else t.tasks.cancel(kRequestId);
    };
    auto result = t.run();
    EXPECT_EQ(result.error(), "已停止 DSH 任务");
    EXPECT_TRUE(own_children().empty());
  }
}

TEST_F(DshEndToEnd, TheChildEndsWhenTheClientIsKilled) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a forked client; on Windows the child's job object ends it (tested in the platform's tests)";
#else
  TempDir dir;
  const auto runtime = dir / "runtime.mjs";
  std::filesystem::copy_file(built_bundle(), runtime);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t client = fork();
  if (client == 0) {
    close(report[0]);
    platform::StartOptions options;
    options.argv = {node24().string(), "--permission", "--allow-fs-read=" + dir.path().string(), runtime.string()};
    options.working_dir = dir.path();
    auto child = platform::StartedChild::start(options);
    int pid = child ? child->pid() : -1;
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    for (;;) pause();
  }
  // With its own write end closed, the read below sees end of file if the client dies before
  // reporting; otherwise it would block.
  close(report[1]);
  int node = -1;
  ASSERT_EQ(read(report[0], &node, sizeof node), static_cast<ssize_t>(sizeof node));
  close(report[0]);
  ASSERT_GT(node, 0);
  // SIGKILL runs no handlers or destructors, so the client cannot stop Node on its way out.
  kill(client, SIGKILL);
  int status;
  waitpid(client, &status, 0);
  // The node child was re-parented; it must go away by itself. Its new parent may reap it at
  // any moment, so its /proc entry can vanish between any two reads.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (platform::process_start(node).lookup == platform::ProcessLookup::Running &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(platform::process_start(node).lookup, platform::ProcessLookup::Ended);
#endif
}

}  // namespace
}  // namespace qel
