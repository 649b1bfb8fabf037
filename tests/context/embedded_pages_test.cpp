// The table built from renderer/ must hold exactly the files on disk, byte for byte, and list
// the hash of every script as the browser computes it.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "context/page_protocol.hpp"
#include "qel/build_config.hpp"

namespace qel::context {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_on_disk() {
  std::map<std::string, std::string> out;
  const fs::path root = fs::path(QEL_SOURCE_DIR) / "renderer";
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    out["/" + fs::relative(e.path(), root).generic_string()] = ss.str();
  }
  return out;
}

// Independent of the production code: OpenSSL's own base64 over the CRLF-to-LF text.
std::string expected_hash(std::string text) {
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i] == '\r' ? '\n' : text[i];
  }
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(lf.data(), lf.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedPages, EveryFileRoundTripsToItsBytes) {
  const auto disk = files_on_disk();
  const PageTable& table = embedded_pages();
  ASSERT_EQ(table.assets.size(), disk.size()) << "rebuild after adding or removing page files";
  std::string previous;
  for (const auto& row : table.assets) {
    EXPECT_LT(previous, std::string(row.key)) << "keys must be sorted and unique";
    previous = row.key;
    auto it = disk.find(std::string(row.key));
    ASSERT_NE(it, disk.end()) << row.key;
    auto bytes = decode_asset(row);
    ASSERT_TRUE(bytes.ok()) << row.key;
    EXPECT_TRUE(*bytes == it->second) << row.key << " differs from the file; rebuild after changing pages";
    EXPECT_EQ(table.find(row.key), &row);
  }
}

TEST(EmbeddedPages, HashListMatchesTheScripts) {
  std::multiset<std::string> expected;
  for (const auto& [key, text] : files_on_disk()) {
    if (key.size() > 3 && key.substr(key.size() - 3) == ".js") expected.insert(expected_hash(text));
  }
  std::multiset<std::string> listed;
  for (const auto& h : embedded_pages().script_hashes) listed.insert(std::string(h.source));
  EXPECT_EQ(listed, expected);
  for (const auto& p : embedded_pages().page_policies) {
    for (const auto& h : expected) EXPECT_NE(p.policy.find(h), std::string_view::npos) << p.key;
  }
}

TEST(EmbeddedPages, PolicyNamesTheSiteAndNoLoopback) {
  const std::string site = std::string("https://") + build::kSiteHost;
  const std::string_view base = embedded_pages().base_policy;
  EXPECT_NE(base.find("img-src 'self' file: data: " + site + ";"), std::string_view::npos);
  EXPECT_NE(base.find("connect-src 'self' " + site), std::string_view::npos);
  for (const char* loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    EXPECT_EQ(base.find(loopback), std::string_view::npos) << loopback;
  }
}

TEST(EmbeddedPages, RootAndUnknownPathsServeThePageShell) {
  if (!embedded_pages().find("/index.html")) GTEST_SKIP() << "no renderer/index.html yet";
  for (const char* path : {"/", "/no/such/page", "/settings"}) {
    PageAnswer a = answer_page_request(path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.key, "/index.html") << path;
    ASSERT_FALSE(a.headers.empty());
    EXPECT_EQ(a.headers[1].first, "Content-Security-Policy");
    EXPECT_EQ(a.headers[1].second.find(embedded_pages().base_policy), 0u);
  }
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->product.name, "岚途客下载站");
  EXPECT_EQ(ctx->init_scripts.size(), 1u);
  EXPECT_EQ(ctx->pages, &embedded_pages());
}

TEST(AppContext, FailsWithoutThePageShell) {
  PageTable empty{};
  auto ctx = generate_context(empty);
  ASSERT_FALSE(ctx.ok());
}

TEST(AppContext, OnlyTheMainWindowOnThePageOriginMayCall) {
  Capability cap;
  const struct {
    const char* window;
    const char* url;
    bool allowed;
  } cases[] = {
      {"main", "qel://app/index.html", true},  {"main", "qel://app", true},
      {"main", "qel://app/", true},            {"other", "qel://app/index.html", false},
      {"main", "qel://app.evil/index.html", false}, {"main", "https://qel-site.example/", false},
      {"main", "file:///index.html", false},   {"main", "qel://ap", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap.allows(c.window, c.url), c.allowed) << c.window << " " << c.url;
}

}  // namespace
}  // namespace qel::context
