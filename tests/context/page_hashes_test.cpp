/*
 * Pins down the text functions behind the page policies: line ends are unified, the result is
 * hashed into a policy source, inline scripts are cut out of HTML, and the site host goes into the
 * shell's tag and the base policy. The tests work on literal strings, read no files and share no
 * state, so they can run in any order.
 */
#include "context/page_hashes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qel::context {
namespace {

// In "a\r\r\nb" the first CR stands alone and becomes one LF, and the CRLF pair after it becomes
// another, so two line ends remain.
TEST(PageHashes, LineEndsBecomeLf) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n"}, {"a\rb", "a\nb"}, {"a\r\r\nb", "a\n\nb"}, {"a\n\nb", "a\n\nb"}, {"\r", "\n"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_line_ends(c.in), c.out) << c.in;
}

TEST(PageHashes, HashSourceIsBase64Sha256OfLfText) {
  // An empty script still has a source, the hash of zero bytes.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // A file stored with CRLF line ends hashes like its LF form.
  EXPECT_EQ(script_hash_source("a();\r\nb();\r\n"), script_hash_source("a();\nb();\n"));
  // Line ends are unified, not removed: dropping them gives a different hash.
  EXPECT_NE(script_hash_source("a();\nb();\n"), script_hash_source("a();b();"));
}

// Bodies come back untouched, CRLF included, because script_hash_source unifies the line ends
// itself. "data-src" does not count as src, and a script without its closing tag yields nothing.
TEST(PageHashes, InlineScriptsAreThoseWithoutSrc) {
  const struct {
    const char* html;
    std::vector<std::string> bodies;
  } cases[] = {
      {"<head><script src=\"bridge.js\"></script></head>", {}},
      {"<script>boot()</script>", {"boot()"}},
      {"<SCRIPT type=\"module\">\r\nx()\r\n</SCRIPT>", {"\r\nx()\r\n"}},
      {"<script data-src=\"a.js\">y()</script>", {"y()"}},
      {"<script\nsrc = 'a.js'></script><script>z()</script>", {"z()"}},
      {"<scripts>not a script</scripts>", {}},
      {"<script>unterminated", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.bodies) << c.html;
}

TEST(PageHashes, PolicyHostMustBePlain) {
  // The host is pasted into the policy text, where a space separates sources and a semicolon ends
  // a directive. Either one inside a host could add rules, so such names are refused, as is a
  // colon without a numeric port.
  for (const char* ok : {"qel-site.example", "example.com:8443", "a.b-c.d"}) EXPECT_TRUE(is_policy_host(ok)) << ok;
  for (const char* bad : {"", "x; script-src *", "a b", "host:", "host:abc", "https://x", "x'"})
    EXPECT_FALSE(is_policy_host(bad)) << bad;
}

TEST(PageHashes, SiteOriginTagTakesTheHost) {
  // No value, rather than the unchanged text, tells the caller that no usable tag was found. The
  // name must match in full, so "qel-site-origins" and "data-name" fail, and so does a content
  // value that is missing or never closed.
  const struct {
    const char* html;
    std::optional<std::string> out;
  } cases[] = {
      {"<meta name=\"qel-site-origin\" content=\"https://qel-site.example\">",
       "<meta name=\"qel-site-origin\" content=\"https://other.test:8443\">"},
      // Attribute order, quotes and letter case are the author's.
      {"<META content='x' NAME = 'qel-site-origin'>",
       "<META content='https://other.test:8443' NAME = 'qel-site-origin'>"},
      {"<meta name=\"viewport\" content=\"a\">\n<meta\nname=\"qel-site-origin\" content=\"\">",
       "<meta name=\"viewport\" content=\"a\">\n<meta\nname=\"qel-site-origin\" content=\"https://other.test:8443\">"},
      {"<meta name=\"qel-site-origins\" content=\"x\">", std::nullopt},
      {"<meta data-name=\"qel-site-origin\" content=\"x\">", std::nullopt},
      {"<metadata name=\"qel-site-origin\" content=\"x\">", std::nullopt},
      {"<meta name=\"qel-site-origin\">", std::nullopt},
      {"<meta name=\"qel-site-origin\" content=\"x>", std::nullopt},
      {"<p>no tag</p>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(with_site_origin(c.html, "other.test:8443"), c.out) << c.html;
}

TEST(PageHashes, PolicyNamesSiteAndNoLoopback) {
  const std::string base = base_policy("site.test");
  EXPECT_EQ(base,
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; form-action 'none'; "
            "img-src 'self' file: data: https://site.test; style-src 'self' 'unsafe-inline'; "
            "media-src 'self' file: data:; connect-src 'self' https://site.test");
  EXPECT_EQ(page_policy(base, {"'sha256-a'", "'sha256-b'"}), base + "; script-src 'self' 'sha256-a' 'sha256-b'");
  // With no hashes the script-src directive is still written, so 'self' remains allowed.
  EXPECT_EQ(page_policy(base, {}), base + "; script-src 'self'");
}

}  // namespace
}  // namespace qel::context
