/*
 * Tests the client's start from run_client down to the parts it relies on: the instance lock, the
 * activation signal file, the watcher that acts on it and the thread with a large stack. The
 * fixture points the environment at a temporary folder and hands out hooks that keep the context
 * build trivial; a test adds a run_shell hook to look at the started app from inside. The watcher
 * tests use a window that records what is asked of it. The last test runs this test program twice
 * as child processes and judges them by their exit codes and the files they leave.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "core/app_dirs.hpp"
#include "downloads/sessions.hpp"
#include "main/activation.hpp"
#include "main/dispatch_support.hpp"
#include "platform/child_process.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Points the data folder (and the logs inside it) at a temporary folder.
class StartupTest : public ::testing::Test {
 protected:
  // Must stay declared before data, whose initialiser reads it; members are initialised in the
  // order of declaration.
  TempDir home;
  std::filesystem::path data = home.path() / "cfg" / "QELDownloadStation";
  std::ostringstream err;
  // The start-up sweep looks at the temporary folder too: this test's own.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
    ::setenv("TMPDIR", home.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("TMPDIR");
  }

  // Hooks whose context build succeeds without doing anything. They point at the fixture's err, so
  // they must not outlive the test. run_shell is left for the test to set.
  StartupHooks hooks() {
    StartupHooks h;
    h.err = &err;
    h.build_context = [] { return Status{}; };
    return h;
  }
};

TEST_F(StartupTest, PrimaryInstanceBuildsEverythingInOrder) {
  ::setenv(kWebviewArgsVariable, "--inherited", 1);
  std::vector<std::string> order;
  std::size_t context_stack = 0;
  bool context_on_main = true;
  const auto main_thread = std::this_thread::get_id();
  auto h = hooks();
  // The update step runs first and still sees the webview arguments the process was started with.
  // By the time the shell hook runs, the same variable holds kWebviewArgs, so it has to be
  // replaced between the two.
  h.finish_pending_update = [&](const std::filesystem::path& d) {
    EXPECT_EQ(d, data);
    EXPECT_EQ(std::getenv(kWebviewArgsVariable), std::string("--inherited"));
    order.push_back("update");
  };
  // Measured from inside the hook, because only the thread that builds the context can tell its
  // own identity and stack size. The results are checked after run_client has returned.
  h.build_context = [&] {
    order.push_back("context");
    context_on_main = std::this_thread::get_id() == main_thread;
    pthread_attr_t attr;
    // A GNU extension that fills attr from the running thread; attr then has to be destroyed like
    // one made by pthread_attr_init.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &context_stack);
    pthread_attr_destroy(&attr);
    return Status{};
  };
  h.run_shell = [&](StartedApp& app) {
    order.push_back("shell");
    EXPECT_EQ(app.data_dir, data);
    EXPECT_EQ(app.activation_path, data / "instance-activate");
    EXPECT_TRUE(app.instance_lock.locked());
    EXPECT_EQ(app.services->config->snapshot(), default_config());  // setup loads the file later
    EXPECT_NE(app.services->state.get<DlSessions>(), nullptr);
    EXPECT_EQ(std::string(std::getenv(kWebviewArgsVariable)), kWebviewArgs);
    // The lock conflicts with any further attempt while the client runs.
    EXPECT_TRUE(open_and_try_lock(data / "instance.lock").held_by_other());
    testing::Settlement s;
    Invocation inv = testing::make_call("get_config", nlohmann::json::object(), s);
    EXPECT_TRUE(app.dispatcher->dispatch(inv));
    EXPECT_EQ(s.value()["guideSeen"], false);
    return 7;
  };
  // The shell's return value becomes the client's exit code; 7 cannot be mistaken for the 0 of an
  // orderly end.
  EXPECT_EQ(run_client(h), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"update", "context", "shell"}));
  EXPECT_GE(context_stack, kContextStackBytes);
  EXPECT_FALSE(context_on_main);
  // Pins the length of the argument string, so an edit that changes it fails here until the number
  // is changed too.
  EXPECT_EQ(std::string(kWebviewArgs).size(), 133u);
  EXPECT_TRUE(startup_instant().has_value());
}

// The data folder is owner-only like its contents, new or found open; a killed run's
// temporary saves are gone by the time the shell starts.
TEST_F(StartupTest, DataFolderIsPrivateAndFreeOfLeftoverSaves) {
  struct stat st {};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0755 folder" : "new folder");
    // SetUp runs once for both rounds, so the second has to clear away the folder made by the
    // first.
    std::filesystem::remove_all(home.path() / "cfg");
    const std::string leftover = ".qel-write-999999999-1-" + std::string(32, 'a');
    if (existing) {
      std::filesystem::create_directories(data);
      // Set explicitly, since the mode create_directories gives depends on the umask.
      ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
      write_file(data / leftover, "half a save");
    }
    auto h = hooks();
    // Both start with values that fail the checks below, so a shell hook that is never called
    // cannot pass for success.
    unsigned seen_mode = 0;
    bool leftover_seen = true;
    h.run_shell = [&](StartedApp&) {
      // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
      // of these would fail the comparison with 0700 as well. A failed stat gives 0, which fails
      // too.
      seen_mode = ::stat(data.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
      leftover_seen = std::filesystem::exists(data / leftover);
      return 0;
    };
    EXPECT_EQ(run_client(h), 0);
    EXPECT_EQ(seen_mode, 0700u);
    EXPECT_FALSE(leftover_seen);
  }
}

TEST_F(StartupTest, SecondStartSignalsAndEndsWithZero) {
  std::filesystem::create_directories(data);
  write_file(data / "instance.lock", "old content");
  // The test itself plays the first instance. Both openings are in one process, so the lock has to
  // conflict between openings and not just between processes.
  auto held = open_and_try_lock(data / "instance.lock");
  ASSERT_TRUE(held.locked());
  bool shell = false, context = false;
  auto h = hooks();
  h.build_context = [&] {
    context = true;
    return Status{};
  };
  // Returns 1 so that a shell started by mistake would also show in the exit code.
  h.run_shell = [&](StartedApp&) {
    shell = true;
    return 1;
  };
  EXPECT_EQ(run_client(h), kExitOrderly);
  EXPECT_FALSE(shell);
  EXPECT_FALSE(context);
  EXPECT_EQ(read_file(data / "instance-activate"), "activate");
  // Trying for the lock must neither empty nor rewrite a file that another instance holds.
  EXPECT_EQ(read_file(data / "instance.lock"), "old content");
  EXPECT_TRUE(err.str().empty());
}

TEST_F(StartupTest, OrderlyAndFatalEnds) {
  // An empty err_starts matches whatever was written to err, and an empty log_starts skips the
  // look at the log. The lock case therefore checks the log alone, the other two check err alone.
  struct Case {
    const char* what;
    std::function<void(StartupHooks&)> arrange;
    int code;
    std::string err_starts;
    std::string log_starts;  // a line of startup.log
  };
  const std::vector<Case> cases = {
      {"data folder blocked by a file",
       [&](StartupHooks&) {
         // Only the parent is created, so that a plain file can take the name the data folder
         // needs.
         std::filesystem::create_directories(data.parent_path());
         write_file(data, "not a folder");
       },
       kExitOrderly, "无法访问软件数据目录：", ""},
      {"lock file cannot be opened",
       [&](StartupHooks&) { std::filesystem::create_directories(data / "instance.lock"); }, kExitOrderly, "",
       "INSTANCE 无法访问占用保护文件："},
      {"context fails", [&](StartupHooks& h) { h.build_context = [] { return Status{Error{"bad table"}}; }; },
       kExitFatal, "无法生成应用上下文：bad table", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(home.path() / "cfg", ec);
    err.str("");
    auto h = hooks();
    bool shell = false;
    h.run_shell = [&](StartedApp&) {
      shell = true;
      return 0;
    };
    // Has to come after the clean-up and after hooks(): a case either plants something under the
    // emptied folder or replaces build_context.
    c.arrange(h);
    EXPECT_EQ(run_client(h), c.code);
    EXPECT_FALSE(shell);
    // Searching backwards from position 0 can match only there, which makes this a test for a
    // prefix.
    EXPECT_EQ(err.str().rfind(c.err_starts, 0), 0u) << err.str();
    // The context failure carries the hook's own text, "bad table", and no system error, so it is
    // left out here.
    if (!c.err_starts.empty() && c.code == kExitOrderly) {
      EXPECT_NE(err.str().find(" (os error "), std::string::npos) << err.str();
    }
    if (!c.log_starts.empty()) {
      std::string log = read_file(data / "logs" / "startup.log");
      EXPECT_NE(log.find(c.log_starts), std::string::npos) << log;
    }
  }
}

TEST_F(StartupTest, LargeStackThreadIsJoined) {
  int ran = 0;
  // The thread is joined before the call returns, so the plain int can be read without any
  // synchronisation.
  ASSERT_TRUE(run_on_large_stack([&] { ran = 1; }));
  EXPECT_EQ(ran, 1);
  // 2^62 bytes are 4 EiB, more than any address space offers, so creating the thread fails. The
  // message names 8MiB whatever size was asked for.
  auto st = run_on_large_stack([] {}, std::size_t(1) << 62);  // no such stack
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "unable to create thread with 8MiB stack");
}

// Records the requests in the order they come. The watcher calls from a thread of its own, hence
// the mutex. One window can take a single focus request: a second set_value on the promise would
// throw.
struct RecordingWindow final : MainWindowActivator {
  bool main = true;
  std::mutex mutex;
  std::vector<std::string> requests;
  std::promise<void> focused;
  bool has_main() override { return main; }
  void note(const char* r) {
    std::lock_guard lock(mutex);
    requests.push_back(r);
  }
  void unminimize_main() override { note("unminimize"); }
  void show_main() override { note("show"); }
  void focus_main() override {
    // Recorded before the promise is fulfilled, so whoever waits on the future finds "focus"
    // already in the list.
    note("focus");
    focused.set_value();
  }
};

TEST(ActivationWatcher, OneCycleDeletesTheSignalAndActivatesMain) {
  TempDir dir;
  const auto signal = dir.path() / "instance-activate";
  RecordingWindow window;
  // The result says whether the window was activated, not whether a signal was found: it is false
  // here without a signal, and false again below when a signal is consumed but there is no main
  // window.
  EXPECT_FALSE(run_activation_cycle(signal, window));  // nothing to do
  EXPECT_TRUE(window.requests.empty());

  write_activation_signal(signal);
  EXPECT_EQ(read_file(signal), "activate");
  write_activation_signal(signal);  // replaced, not appended
  EXPECT_EQ(read_file(signal), "activate");
  EXPECT_TRUE(run_activation_cycle(signal, window));
  EXPECT_FALSE(std::filesystem::exists(signal));
  EXPECT_EQ(window.requests, (std::vector<std::string>{"unminimize", "show", "focus"}));

  // No window "main": the signal is still consumed, nothing is asked.
  window.main = false;
  window.requests.clear();
  write_activation_signal(signal);
  EXPECT_FALSE(run_activation_cycle(signal, window));
  EXPECT_FALSE(std::filesystem::exists(signal));
  EXPECT_TRUE(window.requests.empty());
}

TEST(ActivationWatcher, PicksUpALeftoverSignalInItsFirstCycle) {
  TempDir dir;
  const auto signal = dir.path() / "instance-activate";
  write_activation_signal(signal);
  auto window = std::make_shared<RecordingWindow>();
  auto focused = window->focused.get_future();
  ActivationWatcher watcher(signal, window, std::chrono::milliseconds(20));
  // Five seconds against a period of 20 ms; the wait ends as soon as focus has been asked for.
  ASSERT_EQ(focused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The list is read below without its mutex, which is sound only once the watcher has stopped.
  watcher.stop();
  EXPECT_FALSE(std::filesystem::exists(signal));
  EXPECT_EQ(window->requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// Two client processes started together: one runs, the other signals it and ends with
// exit code 0; the first brings its window forward.
TEST(SingleInstance, TwoProcessesStartedTogether) {
  TempDir dir;
  const auto marks = dir.path() / "marks";
  std::filesystem::create_directories(marks);
  auto start = [&] {
    platform::ChildOptions opt;
    opt.argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
    // The children get no arguments. This variable marks them as clients and names the folder for
    // their marks.
    opt.env_set = {{"QEL_STARTUP_CHILD", marks.string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "cfg").string()},
                   {"TMPDIR", dir.path().string()}};
    opt.time_limit = std::chrono::seconds(30);
    // opt is captured by copy because start() returns before the child ends. The async policy is
    // needed too: a deferred call would run the first child alone inside a.get(), waiting for a
    // second that has not started.
    return std::async(std::launch::async, [opt] { return platform::run_child(opt); });
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto a = start();
  auto b = start();
  auto ra = a.get(), rb = b.get();
  // The primary waits only for the activation, which its watcher makes in its first cycles;
  // a generous bound, far above the 350 ms period, keeps this free of timing flakes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_TRUE(ra->exited && rb->exited) << ra->err << rb->err;
  EXPECT_EQ(ra->exit_code, 0) << ra->err;
  EXPECT_EQ(rb->exit_code, 0) << rb->err;
  // Either process may win the lock, so the marks are counted and no particular process is
  // expected to be the primary.
  int primaries = 0;
  for (const auto& e : std::filesystem::directory_iterator(marks))
    primaries += e.path().filename().string().rfind("primary-", 0) == 0;
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(read_file(marks / "activated"), "unminimize,show,focus");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cfg" / "QELDownloadStation" / "instance-activate"));
}

}  // namespace
}  // namespace qel
