/*
 * Tests the comparison of the release site's manifest with the version and digest an update
 * claims. The first tests give check_update_manifest() a body directly and vary one field at a
 * time. The UpdateManifestSite tests send verify_update_manifest() through an HTTP client to a
 * local fake site, which adds status codes, size limits and redirects. For these, a scripted
 * answer has to be in place before the verify() call that fetches it.
 */
#include <gtest/gtest.h>

#include "core/fake_site_support.hpp"
#include "shell/update_install.hpp"

namespace qel::update {
namespace {

// 64 lower-case hex digits. The letters among them matter, because the test that ignores case
// compares with an upper-case form.
const std::string kSha = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";

nlohmann::json good_manifest() {
  return {{"version", "1.6.0"}, {"sha256", kSha}, {"platform", "linux-x64"}, {"channel", "stable"}, {"size", 1}};
}

// Works on its own copy, so the caller's manifest is unchanged. A discarded value removes the key,
// while nullptr is stored as a JSON null; the "platform missing" and "url null ignored" rows need
// that difference.
nlohmann::json with(nlohmann::json m, const std::string& key, nlohmann::json value) {
  if (value.is_discarded()) {
    m.erase(key);
  } else {
    m[key] = std::move(value);
  }
  return m;
}

TEST(UpdateManifest, FieldRules) {
  const nlohmann::json gone = nlohmann::json(nlohmann::json::value_t::discarded);
  std::string upper = kSha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row changes one thing from a manifest that passes. Leading small v's are removed on both
  // sides, so vv1.6.0 in the manifest matches a claimed v1.6.0. A capital V or a blank is not
  // removed and fails. The version must be a string, and a url, when present and not null, must be
  // an https address on the site.
  struct Case {
    const char* what;
    nlohmann::json manifest;
    std::string version, sha;
    bool ok;
  } cases[] = {
      {"good", good_manifest(), "1.6.0", kSha, true},
      {"digest case free", good_manifest(), "1.6.0", upper, true},
      {"lower v on both sides", with(good_manifest(), "version", "vv1.6.0"), "v1.6.0", kSha, true},
      {"upper V is not removed", good_manifest(), "V1.6.0", kSha, false},
      {"blank not trimmed", good_manifest(), " 1.6.0", kSha, false},
      {"version a number", with(good_manifest(), "version", 1.6), "1.6.0", kSha, false},
      {"other digest", good_manifest(), "1.6.0", std::string(64, 'a'), false},
      {"windows platform", with(good_manifest(), "platform", "windows-x64"), "1.6.0", kSha, false},
      {"beta channel", with(good_manifest(), "channel", "beta"), "1.6.0", kSha, false},
      {"platform missing", with(good_manifest(), "platform", gone), "1.6.0", kSha, false},
      {"url null ignored", with(good_manifest(), "url", nullptr), "1.6.0", kSha, true},
      {"site url", with(good_manifest(), "url", "https://qel-site.example/downloads/x"), "1.6.0", kSha, true},
      {"http url", with(good_manifest(), "url", "http://qel-site.example/downloads/x"), "1.6.0", kSha, false},
      {"foreign url", with(good_manifest(), "url", "https://evil.example/x"), "1.6.0", kSha, false},
      {"not an object", nlohmann::json::array({1}), "1.6.0", kSha, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_update_manifest(c.manifest.dump(), c.version, c.sha).ok(), c.ok) << c.what;
  }
  // A body that is not JSON gives a failed status and no exception.
  EXPECT_FALSE(check_update_manifest("{not json", "1.6.0", kSha).ok());
}

TEST(UpdateManifest, EachSystemTakesOnlyItsOwnPlatform) {
  // The name must match exactly: other capitals, a short form or an empty string are refused on
  // both systems.
  for (const char* platform : {"linux-x64", "windows-x64", "Windows-x64", "win64", ""}) {
    const std::string body = with(good_manifest(), "platform", platform).dump();
    EXPECT_EQ(check_update_manifest(body, "1.6.0", kSha, false).ok(), std::string(platform) == "linux-x64") << platform;
    EXPECT_EQ(check_update_manifest(body, "1.6.0", kSha, true).ok(), std::string(platform) == "windows-x64")
        << platform;
  }
  EXPECT_STREQ(manifest_platform(true), "windows-x64");
  EXPECT_STREQ(manifest_platform(false), "linux-x64");
}

// A manifest body of exactly `size` bytes (padded inside a string member).
std::string manifest_of_size(std::size_t size) {
  nlohmann::json m = good_manifest();
  m["pad"] = "";
  // Measured with the empty pad member already in place. Each space then adds exactly one byte,
  // since JSON does not escape it: with a base of 150, a size of 1000 takes 850 spaces. The size
  // must not be below the base, or the unsigned subtraction wraps.
  const std::size_t base = m.dump().size();
  m["pad"] = std::string(size - base, ' ');
  return m.dump();
}

// The tests share one fake site, so SetUp() resets it to keep the rules of one test out of the
// next.
class UpdateManifestSite : public ::testing::Test {
 protected:
  static qel::test::FakeSite& site() { return qel::test::FakeSite::shared(); }
  void SetUp() override {
    ASSERT_TRUE(site().ok());
    site().reset();
  }
  Status verify(const std::string& version = "1.6.0") {
    return verify_update_manifest(version, kSha, site().client_config());
  }
  // Binds the rule to the manifest's path, so a test states just the answer.
  void answer(nlohmann::json rule) {
    rule["path"] = kManifestPath;
    site().script(rule);
  }
};

TEST_F(UpdateManifestSite, SizeLimitAndAnswerKinds) {
  // Exactly the limit is accepted; one byte more is refused below, although the manifest inside is
  // otherwise good.
  answer({{"body", manifest_of_size(kManifestMaxBytes)}, {"headers", {{"content-type", "application/json"}}}});
  EXPECT_TRUE(verify().ok());
  answer({{"body", manifest_of_size(kManifestMaxBytes + 1)}});
  EXPECT_FALSE(verify().ok());
  answer({{"body", manifest_of_size(kManifestMaxBytes + 1)}, {"declare", nullptr}});
  EXPECT_FALSE(verify().ok());
  // The body is a good manifest, so the status alone causes the refusal.
  answer({{"status", 404}, {"json", good_manifest()}});
  EXPECT_FALSE(verify().ok());
  answer({{"body", "<html>"}});
  EXPECT_FALSE(verify().ok());
  answer({{"json", with(good_manifest(), "platform", "windows-x64")}});
  EXPECT_FALSE(verify().ok());
  answer({{"json", with(good_manifest(), "url", site().foreign_url("/x"))}});
  EXPECT_FALSE(verify().ok());
  answer({{"json", good_manifest()}, {"cut", 10}});
  EXPECT_FALSE(verify().ok());
  // The site's own answer is a different release.
  EXPECT_FALSE(verify().ok());
}

TEST_F(UpdateManifestSite, RedirectsStayOnTheSite) {
  // The same good manifest waits behind both redirects. The second check can therefore fail only
  // because of where the redirect leads.
  site().script({{"path", "/elsewhere.json"}, {"json", good_manifest()}, {"times", 0}});
  answer({{"redirect", site().url("/elsewhere.json")}});
  EXPECT_TRUE(verify().ok());
  answer({{"redirect", site().foreign_url("/elsewhere.json")}});
  EXPECT_FALSE(verify().ok());
  const auto log = site().requests();
  // Counts every request for /elsewhere.json. The on-site redirect accounts for one, and following
  // the foreign one would make it two.
  int foreign_hits = 0;
  for (const auto& r : log)
    if (r.value("path", "") == "/elsewhere.json") ++foreign_hits;
  EXPECT_EQ(foreign_hits, 1);  // only the on-site redirect was followed
}

}  // namespace
}  // namespace qel::update
