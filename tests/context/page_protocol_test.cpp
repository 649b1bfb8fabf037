/*
 * Sends page requests to small fixture tables instead of the embedded pages, following a path from
 * its key through the decoded row to status, body and headers. The tests share kFiles but never
 * change it. Each one that needs a table builds its own, so corrupting a row in one test can't
 * affect another.
 */
#include "context/page_protocol.hpp"

#include <gtest/gtest.h>

#include "context/context_support.hpp"
#include "context/page_hashes.hpp"

namespace qel::context {
namespace {

// Returns the first match, with the name compared case for case. A missing header gives an empty
// string, which the policy check on non-HTML files relies on.
std::string header(const PageAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return {};
}

// Sorted by byte value as FixtureTable requires, so "/LICENSE" precedes the lower-case names. The
// shell must stay last because a test reads it through back(). The logo's length is given because
// its text contains zero bytes.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"/LICENSE", "licence text"},
    {"/about.html", "<html>about</html>"},
    {"/app.js", "app();\r\n"},
    {"/assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
    {"/docs/index.html", "<html>docs</html>"},
    {"/empty.txt", ""},
    {"/index.html", "<html><script>inline()</script><script src=\"app.js\"></script></html>"},
};

// An exact key wins after the query, fragment and percent escapes are dealt with; "/about" finds
// its .html file and "/docs" its index page. Keys are case-sensitive, and "/docs/" with its slash
// falls through to the shell.
TEST(PageProtocol, PathsResolveThroughTheFallbackChain) {
  testing::FixtureTable fx(kFiles);
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},           {"", "/index.html"},
      {"/index.html", "/index.html"}, {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},  {"/app.js?v=3", "/app.js"},
      {"/app.js#top", "/app.js"},     {"/app%2Ejs", "/app.js"},
      {"//app.js", "/app.js"},        {"/missing/page", "/index.html"},
      {"/docs/", "/index.html"},      {"/APP.JS", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_page_key(fx.table(), c.path), c.key) << c.path;
}

TEST(PageProtocol, AnswersCarryBytesTypeAndPolicyOnHtmlOnly) {
  testing::FixtureTable fx(kFiles, "default-src 'self'");
  for (const auto& [key, text] : kFiles) {
    PageAnswer a = answer_page_request(fx.table(), key);
    EXPECT_EQ(a.status, 200) << key;
    EXPECT_EQ(a.key, key);
    EXPECT_EQ(a.body, text) << key;
    EXPECT_EQ(header(a, "Content-Type"), mime_for_key(key));
    EXPECT_EQ(header(a, "Content-Security-Policy").empty(), !is_html_key(key)) << key;
  }
  PageAnswer index = answer_page_request(fx.table(), "/nowhere");
  EXPECT_EQ(index.body, kFiles.back().second);
  EXPECT_EQ(header(index, "Content-Type"), "text/html; charset=utf-8");
  // The page's own inline script and every script file are allowed by hash.
  EXPECT_EQ(
      header(index, "Content-Security-Policy"),
      "default-src 'self'; script-src 'self' " + script_hash_source("app();\n") + " " + script_hash_source("inline()"));
}

// The extension is matched without regard to case. In "/v.1/file" the dot belongs to the folder,
// so the file counts as having no extension and is served as plain text.
TEST(PageProtocol, ContentTypes) {
  const struct {
    const char* key;
    const char* mime;
  } cases[] = {
      {"/a.js", "text/javascript; charset=utf-8"},
      {"/a.CSS", "text/css; charset=utf-8"},
      {"/a.json", "application/json"},
      {"/a.webp", "image/webp"},
      {"/a.mp3", "audio/mpeg"},
      {"/a.ico", "image/x-icon"},
      {"/vendor/lens/LICENSE", "text/plain; charset=utf-8"},
      {"/v.1/file", "text/plain; charset=utf-8"},
      {"/a.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_key(c.key), c.mime) << c.key;
}

TEST(PageProtocol, MissingShellAndBrokenRows) {
  testing::FixtureTable empty({});
  EXPECT_EQ(answer_page_request(empty.table(), "/").status, 404);

  testing::FixtureTable fx(kFiles);
  // A row that is found but can't be decoded must give 500 and name its key; falling back to the
  // shell would hide the damage.
  fx.corrupt("/app.js");
  PageAnswer a = answer_page_request(fx.table(), "/app.js");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "内置页面文件已损坏：/app.js");
}

}  // namespace
}  // namespace qel::context
