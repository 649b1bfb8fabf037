#include "downloads/speed_test.hpp"

#include <gtest/gtest.h>

#include "core/fake_site_support.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::FakeMod;
using test::FakeSite;

class SpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site().ok());
    site().reset();
    // The speed client's settings: 30 s in all, redirects followed by the default rule.
    HttpClientConfig cfg;
    cfg.total_timeout = 30s;
    cfg.redirects = RedirectRule::limited(10);
    client_ = HttpClient::create(site().client_config(cfg)).value();
  }
  static FakeSite& site() { return FakeSite::shared(); }
  Result<nlohmann::json> run(const std::string& url, std::uint64_t bytes) {
    return speed_test(*client_, url, bytes, [this](const std::string& l) { log_.push_back(l); });
  }
  std::string last_range() {
    auto all = site().requests();
    return all.empty() ? "" : all.back()["headers"].value("range", "");
  }
  const FakeMod& mod() { return site().mods().front(); }

  std::shared_ptr<HttpClient> client_;
  std::vector<std::string> log_;
};

TEST_F(SpeedTest, CountsTheRequestedRange) {
  auto one = run(mod().url, 0);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(last_range(), "bytes=0-0");
  EXPECT_EQ(one.value()["status"], 206);
  EXPECT_EQ(one.value()["bytes"], 1);
  EXPECT_TRUE(one.value()["ms"].is_number_unsigned());

  auto some = run(mod().url, 100000);
  ASSERT_TRUE(some);
  EXPECT_EQ(last_range(), "bytes=0-99999");
  EXPECT_EQ(some.value()["bytes"], 100000);

  // More than the file: the body ends first.
  auto all = run(mod().url, mod().size + 500);
  ASSERT_TRUE(all);
  EXPECT_EQ(all.value()["bytes"], mod().size);
  EXPECT_TRUE(log_.empty());
}

TEST_F(SpeedTest, StopsReadingAServerThatIgnoresTheRange) {
  const std::uint64_t n = 10485760;
  auto r = run(site().url("/__test/bytes?n=" + std::to_string(3 * n)), n);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value()["status"], 200);
  EXPECT_GE(r.value()["bytes"].get<std::uint64_t>(), n);
  EXPECT_LT(r.value()["bytes"].get<std::uint64_t>(), 2 * n);
}

TEST_F(SpeedTest, OtherStatusesAreRefusedAndLogged) {
  for (int status : {416, 404, 500}) {
    log_.clear();
    auto r = run(site().url("/__test/status/" + std::to_string(status)), 100);
    ASSERT_FALSE(r);
    std::string text = "测速请求失败（HTTP " + std::to_string(status) + "）";
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(log_, std::vector<std::string>{text});
  }
}

TEST_F(SpeedTest, RedirectsAndTransportFailures) {
  // Followed to another host by the default rule.
  auto moved = run(site().url("/__test/redirect?n=2&to=" + site().foreign_url("/__test/bytes?n=50")), 10);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved.value()["status"], 200);

  struct Case {
    std::string url;
  } failing[] = {{site().url("/__test/redirect?n=11")}, {"not a url"}, {"https://"}, {site().url("/__test/drop")}};
  for (const auto& c : failing) {
    auto r = run(c.url, 10);
    ASSERT_FALSE(r) << c.url;
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace qel
