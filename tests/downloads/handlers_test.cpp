// The download commands as the pages reach them: through the dispatcher and its argument checks.
#include <gtest/gtest.h>

#include "core/fake_site_support.hpp"
#include "downloads/download_test_support.hpp"
#include "downloads/sessions.hpp"
#include "main/dispatch_support.hpp"
#include "main/dispatcher.hpp"
#include "qel/build_config.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Settlement;

class DownloadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = AppServices::create(dir_ / "data");
    app_->state.put(std::make_shared<DlSessions>());
    dispatcher_ = std::make_unique<Dispatcher>(app_, build_command_registry());
  }
  void TearDown() override {
    dispatcher_.reset();
    app_->runtime->shutdown();
  }
  Settlement& call(const std::string& name, json args) {
    settlements_.push_back(std::make_unique<Settlement>());
    dispatcher_->invoke(testing::make_call(name, std::move(args), *settlements_.back()));
    EXPECT_TRUE(settlements_.back()->wait(std::chrono::seconds(60)));
    return *settlements_.back();
  }

  test::TempDir dir_;
  std::shared_ptr<AppServices> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::unique_ptr<Settlement>> settlements_;
};

TEST_F(DownloadCommands, RefusalsAndCancelAnswers) {
  EXPECT_EQ(call("dl_cancel", {{"url", "https://x/a"}, {"name", "a"}}).value(), json({{"cancelled", 0}}));
  auto& bad = call("dl_file", {{"url", "ftp://x/a"}, {"dir", nullptr}, {"name", "a.zip"}});
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_EQ(bad.value(), json({{"error", "参数无效"}, {"ok", false}}));
  EXPECT_FALSE(call("dl_file", {{"url", 5}, {"name", "a.zip"}}).ok());
  EXPECT_FALSE(call("delete_files", {{"paths", "x"}}).ok());
  EXPECT_EQ(call("list_local_mods", json::object()).value(), json::array());
}

TEST_F(DownloadCommands, DownloadListHashAndDelete) {
  if (!build::kDevSite) GTEST_SKIP() << "needs a build that may be pointed at the fake site";
  auto& site = test::FakeSite::shared();
  ASSERT_TRUE(site.ok());
  site.use_as_dev_site();
  const auto& mod = site.mods().at(0);
  const fs::path mods = dir_ / "mods";

  auto& got = call("dl_file", {{"url", mod.url}, {"dir", mods.string()}, {"name", mod.name},
                               {"expectSha256", mod.sha256}});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), json({{"ok", true}, {"path", (mods / mod.name).string()}}));

  {
    auto locked = app_->config->lock();
    locked.value()["dlPath"] = mods.string();
    ASSERT_TRUE(save_config(locked.env(), locked.value()).ok());
  }
  auto& list = call("list_local_mods", json::object());
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0]["name"], "demo_coupe");

  auto& hashed = call("hash_files", {{"paths", {(mods / mod.name).string()}}});
  ASSERT_TRUE(hashed.ok()) << hashed.error();
  EXPECT_EQ(hashed.value()[0]["sha256"], mod.sha256);

  auto& deleted = call("delete_files", {{"paths", {(mods / mod.name).string(), (dir_ / "data").string()}}});
  EXPECT_EQ(deleted.value(), json({{"deleted", 1}}));
  EXPECT_FALSE(fs::exists(mods / mod.name));
}

}  // namespace
}  // namespace qel
