/*
 * Runs a table of addresses through is_trusted_site_url. Those accepted use https, name exactly
 * the host set in the build, carry no user info and use port 443 or none.
 */
#include "core/trusted_url.hpp"

#include <gtest/gtest.h>

#include "qel/build_config.hpp"

namespace qel {
namespace {

TEST(TrustedSiteUrl, Table) {
  const std::string h = build::kSiteHost;
  std::string upper;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char c : h) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ports count by their number, so ":0443" passes like ":443", while ":80" and ":8443" fail even
  // with https. Blanks around the address do not matter, but a dot after the host does.
  struct Case {
    std::string url;
    bool trusted;
  } cases[] = {
      {"https://" + h + "/api/downloader/download/a.zip?x=1#f", true},
      {"https://" + h, true},
      {"HTTPS://" + h + "/a", true},
      {"https://" + upper + "/a", true},
      {"https://" + h + ":443/a", true},
      {"https://" + h + ":0443/a", true},
      {"https://" + h + ":8443/a", false},
      {"https://" + h + ":80/a", false},
      {"http://" + h + "/a", false},
      {"http://" + h + ":443/a", false},
      {"wss://" + h + "/a", false},
      {"ftp://" + h + "/a", false},
      {"https://user@" + h + "/a", false},
      {"https://:pw@" + h + "/a", false},
      {"https://user:pw@" + h + "/a", false},
      {"https://@" + h + "/a", true},  // an empty user info is no user info
      {"https://sub." + h + "/a", false},
      {"https://x" + h + "/a", false},
      {"https://" + h + ".evil.example/a", false},
      {"https://" + h + "./a", false},
      {"https://127.0.0.1/a", false},
      {"https://[::1]/a", false},
      {"/api/auth/me", false},
      {"//" + h + "/a", false},
      {h + "/a", false},
      {"", false},
      {"https://", false},
      {"https://" + h + ":99999/", false},
      {"  https://" + h + "/a\t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_site_url(c.url), c.trusted) << c.url;
}

}  // namespace
}  // namespace qel
