// The page host's native side against the desktop client's: the same commands answer, the
// start-up reveal runs on the headless window, and window requests only change its state.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_dirs.hpp"
#include "main/dispatch_support.hpp"
#include "main/headless_client.hpp"
#include "platform/temp_dir_support.hpp"
#include "shell/startup_reveal.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Settlement;

// Arguments of the right kinds for a command, so that a call gets past the argument check.
json valid_command_args(const CommandEntry& command) {
  json args = json::object();
  for (const auto& a : command.args) {
    switch (a.type) {
      case ArgType::Text: args[a.key] = ""; break;
      case ArgType::Number:
      case ArgType::Uint: args[a.key] = 0; break;
      case ArgType::Bool: args[a.key] = false; break;
      case ArgType::Json: args[a.key] = nullptr; break;
      case ArgType::Object: args[a.key] = json::object(); break;
      case ArgType::TextList: args[a.key] = json::array(); break;
      case ArgType::OptText:
      case ArgType::OptBool:
      case ArgType::OptJson: break;
    }
  }
  return args;
}

class HeadlessClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: cases run side by side in process namespaces, where pids repeat.
    root_ = tmp_.path();
    // Every folder found through the environment (data folder, logs, downloads) lies inside.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) {
      const char* old = std::getenv(name);
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      const fs::path dir = root_ / name;
      fs::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    data_dir_ = app_data_dir();
    fs::create_directories(data_dir_);
    shell::startup_finished().store(false);
    client_ = build_headless_client(data_dir_);
    // The host attaches its page stream here; the test listens in its place.
    std::dynamic_pointer_cast<ForwardingEventSink>(client_.services->events)->attach(events_);
  }
  void TearDown() override {
    client_.services->runtime->wait_idle();
    client_ = {};
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }

  Result<json> call(const std::string& name, json args = json::object()) {
    Settlement s;
    client_.dispatcher->invoke(testing::make_call(name, std::move(args), s));
    if (!s.wait()) return fail("timed out");
    if (s.ok()) return s.value();
    return fail(s.error());
  }
  static std::string error_of(const Result<json>& r) { return r.ok() ? "(resolved)" : r.error(); }

  std::string startup_log() {
    client_.services->runtime->wait_idle();
    std::ifstream in(data_dir_ / "logs" / "startup.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  qel::testing::TempDir tmp_;
  fs::path root_;
  fs::path data_dir_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  HeadlessClient client_;
};

// A command is "missing" when the dispatcher answers that the feature is not in this build.
TEST_F(HeadlessClientTest, AnswersEveryCommandTheDesktopClientRegistersAndNoOther) {
  // The registry the desktop client's start-up hands its dispatcher.
  const CommandRegistry desktop = build_command_registry();
  int registered = 0;
  for (const CommandEntry& command : command_table()) {
    const bool in_desktop = desktop.find(command.name) != nullptr;
    registered += in_desktop ? 1 : 0;
    const Result<json> answer = call(command.name, valid_command_args(command));
    const bool missing = !answer.ok() && answer.error() == kUnavailableText;
    EXPECT_EQ(missing, !in_desktop) << command.name << ": " << error_of(answer);
  }
  EXPECT_GT(registered, 0);
}

// The guide page's launcher detection sees what set_config saved, checked by the join.
TEST_F(HeadlessClientTest, GuideDetectReadsTheConfiguredLauncher) {
  const fs::path install = root_ / "BeamMP";
  fs::create_directories(install / "Resources");
  std::ofstream(install / "BeamMP-Launcher.exe") << "x";
  std::ofstream(install / "BeamMP-Launcher.bak") << "x";
  EXPECT_EQ(
      error_of(call("set_config", {{"key", "launcherPath"}, {"value", (install / "BeamMP-Launcher.bak").string()}})),
      "请选择 BeamMP-Launcher");
  ASSERT_TRUE(
      call("set_config", {{"key", "launcherPath"}, {"value", (install / "BeamMP-Launcher.exe").string()}}).ok());
  const Result<json> found = call("guide_detect");
  ASSERT_TRUE(found.ok()) << error_of(found);
  EXPECT_EQ(found.value()["installed"], true);
  EXPECT_EQ(found.value()["workingDirectory"], fs::canonical(install).string());
  EXPECT_EQ(found.value()["resourcesPath"], fs::canonical(install / "Resources").string());
  EXPECT_EQ(found.value()["needsChoice"], false);
}

// A launcher that only the discovery finds (installed in the XDG data folder, or named by a
// .desktop entry) is the one the join starts and the one a BeamMP login is saved for.
TEST_F(HeadlessClientTest, SignInFindsTheLauncherTheJoinFinds) {
  client_.services->account->set_account("10001");
  const fs::path data = root_ / "XDG_DATA_HOME";
  const struct {
    const char* what;
    fs::path launcher;
    std::optional<fs::path> desktop_entry;
  } cases[] = {
      {"installed in the XDG data folder", data / "BeamMP-Launcher/BeamMP-Launcher", std::nullopt},
      {"named by a .desktop entry", root_ / "opt/beammp/BeamMP-Launcher", data / "applications/beammp.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::create_directories(c.launcher.parent_path());
    std::ofstream(c.launcher) << "x";
    if (c.desktop_entry) {
      fs::create_directories(c.desktop_entry->parent_path());
      std::ofstream(*c.desktop_entry) << "[Desktop Entry]\nType=Application\nName=BeamMP\nExec=" << c.launcher.string()
                                      << "\n";
    }
    // The join's discovery (guide_detect also looks at running launchers, which are other tests'
    // on a shared machine).
    const Result<json> found = call("detect_beammp");
    ASSERT_TRUE(found.ok()) << error_of(found);
    EXPECT_EQ(found.value()["launcherPath"], c.launcher.string());
    const Result<json> status = call("join_account_status");
    ASSERT_TRUE(status.ok()) << error_of(status);
    EXPECT_EQ(status.value()["reason"], "") << status.value().dump();
  }
}

TEST_F(HeadlessClientTest, StartupRevealRunsOnTheHeadlessWindowAndAgainAfterAReload) {
  // Before the page is ready there is no backdrop to follow the frames.
  EXPECT_EQ(error_of(call("startup_region", {{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}, {"radius", 2}})),
            shell::kNoBackdrop);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(call("startup_show").ok());
    EXPECT_TRUE(client_.window->state().visible);
    ASSERT_TRUE(call("startup_ready").ok());
    EXPECT_FALSE(client_.control->startup_finished());
    EXPECT_TRUE(client_.window->state().backdrop);
    // The logo square grows to the whole window.
    for (const json& frame : {json{{"x", 578.5}, {"y", 342}, {"width", 104}, {"height", 104}, {"radius", 31.2}},
                              json{{"x", 300}, {"y", 170}, {"width", 661}, {"height", 448}, {"radius", 20}},
                              json{{"x", 0}, {"y", 0}, {"width", 1261}, {"height", 788}, {"radius", 8}}}) {
      ASSERT_TRUE(call("startup_region", frame).ok()) << frame.dump();
    }
    const auto during = client_.window->state();
    ASSERT_TRUE(during.main_region.has_value());
    EXPECT_EQ(during.main_region->rect, (shell::PixelRect{0, 0, 1261, 788}));
    EXPECT_TRUE(during.backdrop_visible);
    ASSERT_TRUE(call("startup_finish").ok());
    const auto after = client_.window->state();
    EXPECT_TRUE(client_.control->startup_finished());
    EXPECT_FALSE(after.backdrop);
    EXPECT_FALSE(after.main_region.has_value());
    EXPECT_FALSE(after.square_frame);
    EXPECT_TRUE(after.resizable);
    EXPECT_EQ(after.min_size, (shell::PixelSize{shell::kMinWidth, shell::kMinHeight}));
  }
  ASSERT_TRUE(call("log_startup", {{"msg", "boot done"}}).ok());
  const std::string log = startup_log();
  EXPECT_NE(log.find("native: startup edges first"), std::string::npos) << log;
  EXPECT_NE(log.find("native: fixed-content final"), std::string::npos) << log;
  EXPECT_NE(log.find("renderer: boot done"), std::string::npos) << log;
}

TEST_F(HeadlessClientTest, WindowRequestsChangeStateAndNothingLeavesTheHost) {
  // Maximise toggles, told to the pages.
  ASSERT_TRUE(call("window_max_toggle").ok());
  EXPECT_EQ(call("window_get_maximized").value(), json(true));
  ASSERT_TRUE(call("window_max_toggle").ok());
  EXPECT_EQ(call("window_get_maximized").value(), json(false));
  const auto maximised = events_->named(event::kWinMaximized);
  ASSERT_EQ(maximised.size(), 2u);
  EXPECT_EQ(maximised[0].payload, json(true));
  EXPECT_EQ(maximised[1].payload, json(false));

  // Minimise follows the setting: to the tray (hidden) or to the task bar.
  struct MinimiseCase {
    bool to_tray, visible, minimized;
  };
  for (const MinimiseCase c : {MinimiseCase{false, true, true}, MinimiseCase{true, false, false}}) {
    ASSERT_TRUE(call("startup_show").ok());
    ASSERT_TRUE(call("window_max_toggle").ok());  // leaves it in some other state first
    client_.window->unminimize_main();
    ASSERT_TRUE(call("set_config", {{"key", "minimizeToTray"}, {"value", c.to_tray}}).ok());
    ASSERT_TRUE(call("window_minimize").ok());
    const auto st = client_.window->state();
    EXPECT_EQ(st.visible, c.visible) << c.to_tray;
    EXPECT_EQ(st.minimized, c.minimized) << c.to_tray;
  }

  // Pickers answer as cancelled.
  EXPECT_EQ(call("pick_directory").value(), json(nullptr));
  EXPECT_EQ(call("pick_image").value(), json(nullptr));

  // Links and folders are checked as in the client, then only recorded.
  const fs::path folder = root_ / "HOME";
  EXPECT_TRUE(call("open_external", {{"url", "https://example.com/a"}}).ok());
  EXPECT_FALSE(call("open_external", {{"url", "file:///etc/passwd"}}).ok());
  EXPECT_TRUE(call("open_path", {{"path", folder.string()}}).ok());
  EXPECT_EQ(client_.launcher->opened(),
            (std::vector<std::string>{"uri https://example.com/a", "folder " + folder.string()}));

  // Autostart is only noted; quitting is asked for and the host keeps serving.
  ASSERT_TRUE(call("set_config", {{"key", "autostart"}, {"value", true}}).ok());
  EXPECT_EQ(client_.control->autostart(), std::optional<bool>(true));
  EXPECT_FALSE(fs::exists(root_ / "XDG_CONFIG_HOME" / "autostart"));
  ASSERT_TRUE(call("quit_app").ok());
  EXPECT_EQ(client_.window->state().exit_code, std::optional<int>(0));
  EXPECT_TRUE(call("get_app_info").ok());
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The agent commands reach the tasks the account keeper's assistant service holds; a build
// without carried payloads cannot prepare the runtime.
TEST_F(HeadlessClientTest, AgentCommandsReachTheAssistantTasks) {
  const std::string id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  EXPECT_EQ(error_of(call("dsh_cancel", {{"requestId", "nonsense"}})), "(resolved)");
  EXPECT_EQ(error_of(call("dsh_reply", {{"requestId", id}, {"callId", id}, {"result", nullptr}, {"error", nullptr}})),
            "DSH 任务已结束");
  client_.services->account->set_account("1001");
  const json run = {{"requestId", id}, {"messages", json::array()}, {"mode", "read"}, {"ownerUid", "1001"}};
  EXPECT_EQ(error_of(call("dsh_run", run)), "无法准备内置 DSH");
  ASSERT_TRUE(call("dsh_cancel", {{"requestId", id}}).ok());
  EXPECT_EQ(error_of(call("dsh_run", run)), "DSH 请求已取消");
}

}  // namespace
}  // namespace qel
