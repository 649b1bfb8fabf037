// The shell's page commands as the pages reach them: through the dispatcher, with the
// desktop replaced by recording fakes.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/dispatcher.hpp"
#include "shell/facilities.hpp"
#include "shell/fake_shell.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::FakeDialogs;
using shell::testing::FakeLauncher;
using shell::testing::FakeWindows;

// Gives each test its own AppServices over an emptied temporary folder, with fakes put in the
// application state where the handlers look for their desktop. call() sends a command through the
// dispatcher and waits for its answer, so a test can check the answer first and then what the
// fakes recorded.
class ShellHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Within one process the path repeats, so
    // remove_all clears what an earlier test or an aborted run left behind.
    root_ = fs::temp_directory_path() / ("qel-shell-handlers-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    // The logs go to the data folder found through the environment.
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    data_dir_ = root_ / "config" / "QELDownloadStation";
    fs::create_directories(data_dir_);
    app_ = AppServices::create(data_dir_);
    windows_ = std::make_shared<FakeWindows>();
    launcher_ = std::make_shared<FakeLauncher>();
    dialogs_ = std::make_shared<FakeDialogs>();
    // This flag belongs to the process, not to the fixture: a test that finishes the reveal leaves
    // it true, and the next one would start as if its reveal were over.
    shell::startup_finished().store(false);
    auto f = std::make_shared<shell::ShellFacilities>();
    f->windows = windows_;
    f->launcher = launcher_;
    f->dialogs = dialogs_;
    // The clock stands still at 7, which is why the log lines checked below end in "+7ms".
    f->reveal = std::make_shared<shell::StartupReveal>(*windows_, shell::startup_finished(), [] { return 7; });
    // The main thread is this test's thread: tasks hand their steps over and wait.
    f->run_on_main = [this](const std::function<void()>& step) {
      // The step runs inline on the calling thread, and the lock lets one step at a time touch the
      // fakes. Returning true reports that the step ran;
      // StepThatNeverRunsRejectsWithTheNoResultText swaps in a function that returns false.
      std::lock_guard lock(main_mu_);
      step();
      ++main_steps_;
      return true;
    };
    f->quit_hooks = {[this] { ++probe_cancels_; }, [this] { ++local_revokes_; }};
    app_->state.put(f);
    CommandRegistry registry;
    register_shell_handlers(registry);
    // The registry is moved into the dispatcher, so the handlers have to be registered before
    // this.
    dispatcher_ = std::make_unique<Dispatcher>(app_, std::move(registry));
  }
  void TearDown() override {
    // Tasks still running may use the services, the fakes and this fixture's counters, so they
    // must end before anything is released. The folder goes last, when nothing writes to it.
    app_->runtime->wait_idle();
    dispatcher_.reset();
    app_.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  // The promise is shared with the resolver because a command may answer after the wait below has
  // given up. The late answer then lands in a promise that is still alive, not in a dead stack
  // frame.
  Result<json> call(const std::string& name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto fut = promise->get_future();
    Invocation inv;
    inv.command = name;
    inv.args = std::move(args);
    inv.resolver = Resolver([promise](Result<json> r) { promise->set_value(std::move(r)); });
    dispatcher_->invoke(std::move(inv));
    // A command that never answers becomes a failed result after 10 seconds, so the test fails and
    // does not hang.
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("timed out");
    return fut.get();
  }
  // The placeholder makes a comparison with an expected error text fail readably when the command
  // succeeded.
  static std::string error_of(const Result<json>& r) { return r.ok() ? "(resolved)" : r.error(); }

  // Waits for the runtime first, so that lines written by background tasks are in the file. A
  // missing file gives an empty string.
  std::string startup_log() {
    app_->runtime->wait_idle();
    std::ifstream in(data_dir_ / "logs" / "startup.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_, data_dir_;
  std::shared_ptr<AppServices> app_;
  std::shared_ptr<FakeWindows> windows_;
  std::shared_ptr<FakeLauncher> launcher_;
  std::shared_ptr<FakeDialogs> dialogs_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex main_mu_;
  int main_steps_ = 0;
  int probe_cancels_ = 0;
  int local_revokes_ = 0;
};

TEST_F(ShellHandlersTest, RevealCommandSequence) {
  // Before any startup_ready there is no geometry.
  windows_->backdrop_exists = true;
  // The backdrop is marked as present so that the refusal can only come from the missing geometry.
  EXPECT_EQ(error_of(call("startup_region", {{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}, {"radius", 2}})),
            "启动viewport尚未准备");
  // Undone here so that the check after startup_ready proves that the command created the
  // backdrop.
  windows_->backdrop_exists = false;

  ASSERT_TRUE(call("startup_show").ok());
  ASSERT_TRUE(call("startup_ready").ok());
  EXPECT_TRUE(windows_->backdrop_exists);
  ASSERT_TRUE(call("startup_show").ok());
  // Argument rejections come before any window request.
  const auto missing = call("startup_region", {{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("radius"), std::string::npos);
  EXPECT_EQ(error_of(call("startup_region", {{"x", -1}, {"y", 1}, {"width", 10}, {"height", 10}, {"radius", 2}})),
            "启动区域参数无效");
  // Plays three frames from the logo square to the full window. At p = 0.5 the width is 1261 -
  // 578.5 = 682.5, more than half of 1261, so this frame supplies the "middle" log line; p = 1
  // gives 0,0 1261x788 with radius 12.
  for (double p : {0.0, 0.5, 1.0}) {
    const double r = 1 - p;
    auto frame = call("startup_region", {{"x", 578.5 * r},
                                         {"y", 342 * r},
                                         {"width", 1261 - 2 * 578.5 * r},
                                         {"height", 788 - 2 * 342 * r},
                                         {"radius", 31.2 + (12 - 31.2) * p}});
    ASSERT_TRUE(frame.ok()) << error_of(frame);
    EXPECT_TRUE(frame->is_null());
  }
  ASSERT_TRUE(call("startup_finish").ok());
  EXPECT_TRUE(shell::startup_finished().load());
  EXPECT_FALSE(windows_->backdrop_exists);
  EXPECT_NE(std::find(windows_->calls.begin(), windows_->calls.end(), "min_size 900x600"), windows_->calls.end());
  EXPECT_THAT(std::vector<std::string>(windows_->calls.end() - 2, windows_->calls.end()),
              ::testing::ElementsAre("destroy_backdrop", "focus_main"));

  // A frame after the end changes nothing.
  const auto before = windows_->calls.size();
  auto late = call("startup_region", {{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}, {"radius", 2}});
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(windows_->calls.size(), before);

  // The lines are looked for only after startup_finish, and their offsets must rise in the order
  // first, middle, final.
  const std::string log = startup_log();
  const auto first = log.find("native: startup edges first present=false +7ms");
  const auto middle = log.find("native: fixed-content middle main=1261x788@100,50");
  const auto final_line = log.find("native: fixed-content final main=1261x788@100,50 child=1261x788@100,50 +7ms");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(middle, std::string::npos) << log;
  EXPECT_NE(final_line, std::string::npos) << log;
  EXPECT_LT(first, middle);
  EXPECT_LT(middle, final_line);
}

TEST_F(ShellHandlersTest, TransparentModeReadsTheStoredConfiguration) {
  // The file is written after the services were created and config->load() is not called, so the
  // mode has to come from the file itself.
  std::ofstream(data_dir_ / "config.json") << R"({"bgMode": "transparent"})";
  ASSERT_TRUE(call("startup_ready").ok());
  EXPECT_FALSE(windows_->backdrop_exists);
  const auto before = windows_->calls.size();
  ASSERT_TRUE(call("startup_region", {{"x", 10}, {"y", 10}, {"width", 10}, {"height", 10}, {"radius", 2}}).ok());
  EXPECT_EQ(windows_->calls.size(), before);
  ASSERT_TRUE(call("startup_finish").ok());
  // startup_ready also requests "accent off", so it is the absence of "accent blur" that shows
  // startup_finish used the transparent mode too.
  EXPECT_NE(std::find(windows_->calls.begin(), windows_->calls.end(), "accent off"), windows_->calls.end());
  EXPECT_EQ(std::find(windows_->calls.begin(), windows_->calls.end(), "accent blur"), windows_->calls.end());
}

TEST_F(ShellHandlersTest, StepThatNeverRunsRejectsWithTheNoResultText) {
  auto f = app_->state.get<shell::ShellFacilities>();
  // The state holds the same object, so replacing the function here reaches the handlers.
  f->run_on_main = [](const std::function<void()>&) { return false; };
  EXPECT_EQ(error_of(call("startup_ready")), shell::kNoResultText);
}

TEST_F(ShellHandlersTest, WindowAndPageCommands) {
  // With minimizeToTray set, window_minimize must hide the window, hence "hide_main" below.
  std::ofstream(data_dir_ / "config.json") << R"({"minimizeToTray": true})";
  app_->config->load();
  ASSERT_TRUE(call("window_minimize").ok());
  ASSERT_TRUE(call("window_max_toggle").ok());
  EXPECT_EQ(*call("window_get_maximized"), false);
  ASSERT_TRUE(call("resize_start", {{"dir", "se"}}).ok());
  EXPECT_FALSE(call("resize_start").ok());
  EXPECT_FALSE(call("set_page").ok());
  EXPECT_TRUE(call("set_page", {{"page", "settings"}})->is_null());
  EXPECT_TRUE(call("resize_stop")->is_null());
  // The list is exact: the rejected calls, set_page, resize_stop and window_get_maximized made no
  // window request.
  EXPECT_THAT(windows_->calls,
              ::testing::ElementsAre("hide_main", "maximize_main",
                                     "resize_drag " + std::to_string(int(shell::ResizeEdge::SouthEast))));
  EXPECT_EQ((*call("get_app_info"))["platform"], "linux");
  EXPECT_EQ(*call("get_agreement"), shell::agreement_text());
}

TEST_F(ShellHandlersTest, LinksFoldersPickersAndQuit) {
  EXPECT_EQ(error_of(call("open_external", {{"url", "file:///etc/passwd"}})), "只允许打开网页链接");
  EXPECT_TRUE(call("open_external", {{"url", "HTTPS://Example.COM/x"}}).ok());
  EXPECT_TRUE(call("open_path", {{"path", data_dir_.string()}}).ok());
  // A path that does not exist still resolves, but nothing is opened: the launcher list below has
  // only two entries. The link's scheme and host arrive there in lower case.
  EXPECT_TRUE(call("open_path", {{"path", (root_ / "nope").string()}}).ok());
  EXPECT_THAT(launcher_->opened, ::testing::ElementsAre("uri https://example.com/x", "folder " + data_dir_.string()));

  // No folder is set in the fake yet, which stands for a cancelled dialog: the answer is null, not
  // an error.
  EXPECT_TRUE(call("pick_directory")->is_null());
  dialogs_->directory = root_;
  EXPECT_EQ(*call("pick_directory"), root_.string());
  EXPECT_TRUE(call("pick_image")->is_null());

  EXPECT_TRUE(call("quit_app").ok());
  EXPECT_EQ(windows_->exit_code, 0);
  // Each quit hook must run exactly once.
  EXPECT_EQ(probe_cancels_, 1);
  EXPECT_EQ(local_revokes_, 1);
}

TEST_F(ShellHandlersTest, WithoutADesktopOnlyToolkitFreeCommandsAnswer) {
  // A null pointer replaces the facilities from SetUp, as when no desktop is available. Commands
  // that need a window reject, while window_get_maximized falls back to false.
  app_->state.put(std::shared_ptr<shell::ShellFacilities>());
  EXPECT_EQ(error_of(call("window_minimize")), std::string(kUnavailableText));
  EXPECT_EQ(error_of(call("startup_ready")), std::string(kUnavailableText));
  EXPECT_EQ(*call("window_get_maximized"), false);
  EXPECT_TRUE(call("get_app_info").ok());
  EXPECT_TRUE(call("get_agreement").ok());
}

}  // namespace
}  // namespace qel
