// A request from outside to end the client (SIGTERM from a logout, a shutdown or a service
// stop; SIGINT from a terminal; SIGHUP from a closed terminal or a service manager) takes the client's own quit path: a
// waiting join is cancelled in the game's request file and the process ends with 0.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "join/join_state.hpp"
#include "main/quit_hooks.hpp"
#include "main/startup.hpp"
#include "platform/child_process.hpp"
#include "platform/temp_dir_support.hpp"
#include "shell/headless_shell.hpp"
#include "shell/page_commands.hpp"

namespace qel {
namespace {

constexpr const char* kChildVariable = "QEL_QUIT_CHILD_GAME";
// Set: the client starts with the hangup ignored, as under nohup.
constexpr const char* kNohupVariable = "QEL_QUIT_CHILD_NOHUP";
const std::string kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The main loop of the client process below: jobs posted from other threads, run in order.
class MainLoop {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }
  // Runs jobs until `done` holds; false when none came for a long time.
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!ready_.wait_for(lock, std::chrono::seconds(20), [&] { return !jobs_.empty(); })) return false;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

const char* hangup_disposition() {
  struct sigaction now {};
  if (::sigaction(SIGHUP, nullptr, &now) != 0) return "unknown";
  return now.sa_handler == SIG_IGN ? "ignored" : now.sa_handler == SIG_DFL ? "default" : "handled";
}

// A client with a join waiting for the game, its window and main loop headless.
int run_waiting_client(const std::filesystem::path& game) {
  StartupHooks hooks;
  hooks.build_context = [] { return Status{}; };
  hooks.run_shell = [&](StartedApp& app) {
    auto joins = app.services->state.get<join::JoinShared>();
    if (!joins) return 5;
    join::JoinState waiting;
    waiting.request_id = kRequestId;
    waiting.game_root = game;
    waiting.request = nlohmann::json{{"cancelled", false}, {"id", kRequestId}};
    waiting.deadline = join::unix_time_s() + 600;
    joins->set_state(std::move(waiting));

    auto window = std::make_shared<shell::HeadlessWindow>(nullptr);
    MainLoop loop;
    auto watcher = shell::quit_on_outside_requests([&loop](std::function<void()> job) { loop.post(job); }, window,
                                                   quit_hooks_for(app.services->neighbours));
    if (!watcher) return 4;
    std::printf("hangup while watched: %s\nready %d\n", hangup_disposition(), static_cast<int>(::getpid()));
    std::fflush(stdout);
    if (!loop.run_until([&] { return window->state().exit_code.has_value(); })) return 3;
    watcher.reset();
    std::printf("hangup afterwards: %s\n", hangup_disposition());
    return *window->state().exit_code;
  };
  return run_client(hooks);
}

const bool quit_child_mode = [] {
  const char* game = std::getenv(kChildVariable);
  if (!game) return false;
  // As a client started from a terminal, or under nohup: whatever the test run itself was
  // started with.
  ::signal(SIGHUP, std::getenv(kNohupVariable) ? SIG_IGN : SIG_DFL);
  const int code = run_waiting_client(game);
  std::fflush(nullptr);
  ::_exit(code);
}();

TEST(QuitRequest, TerminationInterruptAndHangupQuitLikeTheTrayAndCancelTheWaitingJoin) {
  struct Case {
    const char* what;
    bool nohup;
    std::vector<int> signals;  // sent in this order once the client is ready
    const char* watched;       // the hangup's disposition while the watcher lives
    const char* afterwards;    // and once it is gone
  };
  const std::vector<Case> cases = {
      {"SIGTERM", false, {SIGTERM}, "handled", "default"},
      {"SIGINT", false, {SIGINT}, "handled", "default"},
      {"SIGHUP", false, {SIGHUP}, "handled", "default"},
      // Started under nohup: the hangup stays ignored (it never reaches the client), and the
      // termination after it is what ends the client.
      {"SIGHUP under nohup, then SIGTERM", true, {SIGHUP, SIGTERM}, "ignored", "ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto game = dir.path() / "game";
    std::filesystem::create_directories(game / "settings");
    platform::ChildOptions opt;
    opt.argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
    opt.env_set = {{kChildVariable, game.string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "cfg").string()},
                   {"TMPDIR", dir.path().string()}};
    if (c.nohup) opt.env_set.emplace_back(kNohupVariable, "1");
    opt.time_limit = std::chrono::seconds(60);
    std::string seen;
    bool sent = false;
    opt.on_stdout = [&](std::string_view chunk) {
      seen += chunk;
      const auto at = seen.find("ready ");
      if (sent || at == std::string::npos || seen.find('\n', at) == std::string::npos) return;
      const pid_t pid = std::stoi(seen.substr(at + 6));
      sent = true;
      for (int sig : c.signals) sent = sent && ::kill(pid, sig) == 0;
    };
    auto result = platform::run_child(opt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(sent) << seen << result->err;
    EXPECT_TRUE(result->exited) << "ended by signal " << result->signal;
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_NE(seen.find(std::string("hangup while watched: ") + c.watched + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string("hangup afterwards: ") + c.afterwards + "\n"), std::string::npos) << seen;
    const auto request = nlohmann::json::parse(testing::read_file(game / "settings/qel-download-join.json"));
    EXPECT_EQ(request["cancelled"], true);
    EXPECT_EQ(request["id"], kRequestId);
  }
}

}  // namespace
}  // namespace qel
