// The site commands as the pages reach them: through the dispatcher, with its argument checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "main/dispatch_support.hpp"
#include "main/dispatcher.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

using nlohmann::json;
using testing::Settlement;

class SiteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();  // pids repeat across the process namespaces tests run in
    app_ = AppServices::create(dir_);
    dispatcher_ = std::make_unique<Dispatcher>(app_, build_command_registry());
  }
  void TearDown() override {
    dispatcher_.reset();
    app_->runtime->shutdown();
    std::filesystem::remove_all(dir_);
  }
  Settlement& call(const std::string& name, json args) {
    settlements_.push_back(std::make_unique<Settlement>());
    dispatcher_->invoke(testing::make_call(name, std::move(args), *settlements_.back()));
    EXPECT_TRUE(settlements_.back()->wait());
    return *settlements_.back();
  }

  qel::testing::TempDir tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<AppServices> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::unique_ptr<Settlement>> settlements_;
};

TEST_F(SiteCommands, ApiRequestRefusesOutsideTheRulesWithoutTheNetwork) {
  auto& path = call("api_request", {{"method", "GET"}, {"apiPath", "/api/auth/../me"}});
  EXPECT_EQ(path.error(), "接口请求不受支持");
  auto& body = call("api_request", {{"method", "GET"}, {"apiPath", "/api/auth/me"}, {"body", {{"a", 1}}}});
  EXPECT_EQ(body.error(), "请求内容无效或过长");
  auto& missing = call("api_request", {{"apiPath", "/api/auth/me"}});
  EXPECT_FALSE(missing.ok());
}

TEST_F(SiteCommands, SpeedTestAndNetStatsAnswer) {
  auto& bad = call("speed_test", {{"url", "not a url"}, {"bytes", 10}});
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
  auto& negative = call("speed_test", {{"url", "https://x.example/"}, {"bytes", -1}});
  EXPECT_FALSE(negative.ok());

  auto& first = call("net_stats", json::object());
  ASSERT_TRUE(first.ok()) << first.error();
  auto v = first.value();
  for (const char* key : {"down", "up", "total", "t"}) EXPECT_TRUE(v[key].is_number()) << key;
  EXPECT_EQ(v["down"], 0.0);
  EXPECT_GT(v["t"].get<double>(), 1.6e9);
  auto& second = call("net_stats", json::object());
  EXPECT_TRUE(second.value()["down"].is_number_float());
}

}  // namespace
}  // namespace qel
