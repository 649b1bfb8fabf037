// The assistant's commands as the pages reach them: through the dispatcher, with the shell's
// save dialog standing in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "main/dispatch_support.hpp"
#include "main/dispatcher.hpp"
#include "platform/temp_dir_support.hpp"
#include "shell/facilities.hpp"
#include "shell/fake_shell.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Settlement;

class AiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The protection key lives under the local application data folder: keep it in the test's.
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_data_home_ = v;
    ::setenv("XDG_DATA_HOME", (tmp_ / "local").c_str(), 1);
    app_ = AppServices::create(tmp_ / "data");
    dialogs_ = std::make_shared<shell::testing::FakeDialogs>();
    auto f = std::make_shared<shell::ShellFacilities>();
    f->dialogs = dialogs_;
    f->run_on_main = [](const std::function<void()>& step) {
      step();
      return true;
    };
    app_->state.put(f);
    dispatcher_ = std::make_unique<Dispatcher>(app_, build_command_registry());
    app_->account->set_account("10001");
  }
  void TearDown() override {
    dispatcher_.reset();
    app_->runtime->shutdown();
    if (saved_data_home_) ::setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  Settlement& call(const std::string& name, json args) {
    settlements_.push_back(std::make_unique<Settlement>());
    dispatcher_->invoke(testing::make_call(name, std::move(args), *settlements_.back()));
    EXPECT_TRUE(settlements_.back()->wait());
    return *settlements_.back();
  }

  testing::TempDir tmp_;
  std::optional<std::string> saved_data_home_;
  std::shared_ptr<AppServices> app_;
  std::shared_ptr<shell::testing::FakeDialogs> dialogs_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::unique_ptr<Settlement>> settlements_;
};

const json kEnvelope = {{"version", 1}, {"sessions", {{{"id", "s1"}}}}, {"savedAt", 7}};

TEST_F(AiCommands, HistoryIsSavedLoadedAndExportedThroughTheSaveDialog) {
  auto& saved = call("ai_history_save", {{"ownerUid", "10001"}, {"envelope", kEnvelope}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value()["bytes"], kEnvelope.dump().size());
  auto& loaded = call("ai_history_load", {{"ownerUid", "10001"}});
  EXPECT_EQ(loaded.value(), (json{{"envelope", kEnvelope}, {"recovered", false}, {"warning", ""}}));

  auto& closed = call("ai_history_export", {{"ownerUid", "10001"}, {"envelope", kEnvelope}});
  EXPECT_EQ(closed.value(), (json{{"cancelled", true}, {"saved", false}}));
  dialogs_->save_choice = tmp_ / "export.json";
  auto& written = call("ai_history_export", {{"ownerUid", "10001"}, {"envelope", kEnvelope}});
  EXPECT_EQ(written.value(), (json{{"saved", true}}));
  EXPECT_EQ(testing::read_file(tmp_ / "export.json"), kEnvelope.dump(2));
  EXPECT_EQ(dialogs_->save_requests,
            (std::vector<std::string>{"岚途客会话备份.json|会话备份|json", "岚途客会话备份.json|会话备份|json"}));

  // Without a desktop window (the page host) the dialog counts as closed.
  app_->state.put(std::shared_ptr<shell::ShellFacilities>());
  auto& headless = call("ai_history_export", {{"ownerUid", "10001"}, {"envelope", kEnvelope}});
  EXPECT_EQ(headless.value(), (json{{"cancelled", true}, {"saved", false}}));
}

TEST_F(AiCommands, StreamCommandsAnswerWithoutTheNetworkWhenTheyMust) {
  EXPECT_TRUE(call("ai_cancel", {{"requestId", "no-such-stream"}}).ok());
  auto& stream = call("ai_stream", {{"body", {{"requestId", "0f8fad5b-d9cb-469f-a165-70867728950e"}}}});
  EXPECT_EQ(stream.error(), "请先登录");
  app_->account->clear_account();
  auto& signed_out = call("ai_stream", {{"body", {{"requestId", "0f8fad5b-d9cb-469f-a165-70867728950e"}}}});
  EXPECT_EQ(signed_out.error(), std::string(kSignInFirstText));
}

}  // namespace
}  // namespace qel
