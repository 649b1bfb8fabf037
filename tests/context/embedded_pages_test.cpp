// The table built from renderer/ must hold exactly the files on disk, byte for byte (the page
// shell's site origin set to the configured host), and list the hash of every script as the
// browser computes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "context/page_protocol.hpp"
#include "platform/child_process.hpp"
#include "platform/sha256.hpp"
#include "platform/temp_dir_support.hpp"
#include "qel/build_config.hpp"

namespace qel::context {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CRLF pairs as they are on Windows, which a byte comparison needs. A file that
// can't be opened gives an empty string, just like an empty file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys take the form of request paths: renderer/assets/a.png becomes "/assets/a.png", with forward
// slashes on each platform. A missing renderer folder gives an empty map, so the tests then expect
// an empty table.
std::map<std::string, std::string> files_on_disk() {
  std::map<std::string, std::string> out;
  const fs::path root = fs::path(QEL_SOURCE_DIR) / "renderer";
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file would pass without the second check.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    out["/" + fs::relative(e.path(), root).generic_string()] = read_all(e.path());
  }
  return out;
}

const char kOriginTag[] = "<meta name=\"qel-site-origin\" content=\"";

// The shell as it must be embedded: the one tag's content replaced by the host's origin.
std::string shell_for_host(const std::string& original, const std::string& host) {
  const size_t at = original.find(kOriginTag);
  if (at == std::string::npos) return {};
  // sizeof counts the terminating zero of the array, hence the minus one. The result is the first
  // character after the opening quote of content.
  const size_t from = at + sizeof kOriginTag - 1;
  const size_t to = original.find('"', from);
  if (to == std::string::npos) return {};
  return original.substr(0, from) + "https://" + host + original.substr(to);
}

// Independent of the production code's encoder: base64 written out here, over the system's
// SHA-256 of the CRLF-to-LF text.
std::string expected_hash(std::string text) {
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    // The CR of a CRLF pair is dropped and its LF copied on the next turn, while a lone CR turns
    // into LF. So "a\r\r\nb" becomes "a\n\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i] == '\r' ? '\n' : text[i];
  }
  platform::Sha256Digest sha;
  sha.update(lf);
  const auto digest = sha.finish();
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < digest.size(); i += 3) {
    // Packs three bytes into 24 bits, with zeros for bytes past the end, and cuts them into four
    // 6-bit indexes. A 32-byte digest takes eleven turns; the last, at i = 30, has two bytes left,
    // so the result is 44 characters ending in one "=".
    const unsigned n = digest[i] << 16 | (i + 1 < digest.size() ? digest[i + 1] << 8 : 0) |
                       (i + 2 < digest.size() ? digest[i + 2] : 0);
    b64 += kAlphabet[n >> 18 & 63];
    b64 += kAlphabet[n >> 12 & 63];
    b64 += i + 1 < digest.size() ? kAlphabet[n >> 6 & 63] : '=';
    b64 += i + 2 < digest.size() ? kAlphabet[n & 63] : '=';
  }
  // The single quotes are part of the hash source syntax in a Content-Security-Policy, so they
  // belong to the compared text.
  return "'sha256-" + b64 + "'";
}

TEST(EmbeddedPages, EveryFileRoundTripsToItsBytes) {
  const auto disk = files_on_disk();
  const PageTable& table = embedded_pages();
  // Equal counts, unique keys and a disk file for each row together prove that the two sets are
  // the same. Without the count, a file missing from the table would go unnoticed.
  ASSERT_EQ(table.assets.size(), disk.size()) << "rebuild after adding or removing page files";
  std::string previous;
  for (const auto& row : table.assets) {
    // Strictly less-than rejects duplicates as well as wrong order. The empty start value lets any
    // non-empty first key pass.
    EXPECT_LT(previous, std::string(row.key)) << "keys must be sorted and unique";
    previous = row.key;
    auto it = disk.find(std::string(row.key));
    ASSERT_NE(it, disk.end()) << row.key;
    auto bytes = decode_asset(row);
    ASSERT_TRUE(bytes.ok()) << row.key;
    std::string expected = it->second;
    // The shell is the one page whose embedded bytes differ from the disk, since its origin tag is
    // filled in at build time.
    if (row.key == "/index.html") {
      expected = shell_for_host(it->second, build::kSiteHost);
      ASSERT_FALSE(expected.empty()) << "renderer/index.html must name the site origin";
    }
    EXPECT_TRUE(*bytes == expected) << row.key << " differs from the file; rebuild after changing pages";
    // Compares addresses: the lookup must return this very row, not another with an equal key.
    EXPECT_EQ(table.find(row.key), &row);
  }
}

#ifdef QEL_EMBED_PAGES_TOOL
// Runs the page embedder on `pages` with `host`; its exit status.
int run_embedder(const fs::path& pages, const fs::path& out, const std::string& host) {
  platform::ChildOptions options;
  options.argv = {QEL_EMBED_PAGES_TOOL, pages.string(), (out / "pages.cpp").string(), (out / "pages.bin").string(),
                  host};
  auto ran = platform::run_child(options);
  // A child that could not be run or did not exit normally gives -1, which matches neither the 0
  // nor the 1 that the test expects. A crash therefore can't pass for the embedder's own refusal.
  return ran && ran->exited ? ran->exit_code : -1;
}
#endif

TEST(EmbeddedPages, TheEmbedderPutsAnotherHostIntoTheShellAndPolicy) {
#ifndef QEL_EMBED_PAGES_TOOL
  GTEST_SKIP() << "the page embedder runs on the build machine; a cross build has none to run";
#else
  const std::string original = read_all(fs::path(QEL_SOURCE_DIR) / "renderer" / "index.html");
  if (original.empty()) GTEST_SKIP() << "no renderer/index.html yet";
  qel::testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "pages");
  fs::create_directories(root / "out");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the embedder reads it.
  std::ofstream(root / "pages" / "index.html", std::ios::binary) << original;

  // The port is there on purpose: it has to reach both the shell's tag and the policy unchanged.
  const std::string host = "other-site.test:8443";
  ASSERT_EQ(run_embedder(root / "pages", root / "out", host), 0);
  // One file: the blob is that file's compressed stream.
  const std::string blob = read_all(root / "out" / "pages.bin");
  const std::string expected = shell_for_host(original, host);
  ASSERT_FALSE(expected.empty());
  // The entry only points into blob, so blob has to outlive the decoding. Its last value is the
  // uncompressed length, taken from the expected text and not from the embedder's output.
  auto bytes = decode_asset(
      AssetEntry{"/index.html", reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), expected.size()});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_TRUE(*bytes == expected);
  // Searching up to the closing quote shows that nothing is left over behind the new host.
  EXPECT_NE(bytes->find(std::string(kOriginTag) + "https://" + host + "\""), std::string::npos);
  const std::string cpp = read_all(root / "out" / "pages.cpp");
  EXPECT_NE(cpp.find("connect-src 'self' https://" + host), std::string::npos);

  // A shell that no longer names the origin stops the build rather than ship the default.
  std::ofstream(root / "pages" / "index.html", std::ios::binary | std::ios::trunc) << "<!doctype html><p>x</p>";
  EXPECT_EQ(run_embedder(root / "pages", root / "out", host), 1);
#endif
}

TEST(EmbeddedPages, HashListMatchesTheScripts) {
  // A multiset because two script files with the same text have the same hash, and the table must
  // then list it twice.
  std::multiset<std::string> expected;
  for (const auto& [key, text] : files_on_disk()) {
    // The length test comes first because size() - 3 would wrap around for a shorter key and make
    // substr throw.
    if (key.size() > 3 && key.substr(key.size() - 3) == ".js") expected.insert(expected_hash(text));
  }
  std::multiset<std::string> listed;
  for (const auto& h : embedded_pages().script_hashes) listed.insert(std::string(h.source));
  EXPECT_EQ(listed, expected);
  for (const auto& p : embedded_pages().page_policies) {
    // Looks only for the hashes of script files, so a policy may hold more sources, such as those
    // of the page's inline scripts.
    for (const auto& h : expected) EXPECT_NE(p.policy.find(h), std::string_view::npos) << p.key;
  }
}

TEST(EmbeddedPages, PolicyNamesTheSiteAndNoLoopback) {
  const std::string site = std::string("https://") + build::kSiteHost;
  const std::string_view base = embedded_pages().base_policy;
  // The semicolon pins the site as the last img-src source. The connect-src check below has none,
  // because that directive ends the base policy and nothing need follow it.
  EXPECT_NE(base.find("img-src 'self' file: data: " + site + ";"), std::string_view::npos);
  EXPECT_NE(base.find("connect-src 'self' " + site), std::string_view::npos);
  for (const char* loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    EXPECT_EQ(base.find(loopback), std::string_view::npos) << loopback;
  }
}

TEST(EmbeddedPages, RootAndUnknownPathsServeThePageShell) {
  if (!embedded_pages().find("/index.html")) GTEST_SKIP() << "no renderer/index.html yet";
  // An unknown path is answered with the shell and status 200, not 404. "/settings" counts as
  // unknown only while the pages hold no file of that name for the fallback to pick first.
  for (const char* path : {"/", "/no/such/page", "/settings"}) {
    PageAnswer a = answer_page_request(path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.key, "/index.html") << path;
    ASSERT_FALSE(a.headers.empty());
    EXPECT_EQ(a.headers[1].first, "Content-Security-Policy");
    // Position zero means that the header starts with the base policy; the script sources come
    // after it.
    EXPECT_EQ(a.headers[1].second.find(embedded_pages().base_policy), 0u);
  }
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->product.name, "岚途客下载站");
  EXPECT_EQ(ctx->init_scripts.size(), 1u);
  // The context must point at the one embedded table, not at a copy.
  EXPECT_EQ(ctx->pages, &embedded_pages());
}

// A table without rows has no "/index.html", and the context must report an error rather than
// start with nothing to show.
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
      {"main", "qel://app/index.html", true},
      {"main", "qel://app", true},
      {"main", "qel://app/", true},
      {"other", "qel://app/index.html", false},
      {"main", "qel://app.evil/index.html", false},
      {"main", "https://qel-site.example/", false},
      {"main", "file:///index.html", false},
      {"main", "qel://ap", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap.allows(c.window, c.url), c.allowed) << c.window << " " << c.url;
}

// The two about: addresses must match in full, as "about:blankx" shows. The data: and javascript:
// cases carry their own content or code, so allowing them would run a document that is not one of
// the pages. An empty address is refused too.
TEST(AppContext, FramesMayLoadOnlyThePagesAndInlineDocuments) {
  Capability cap;
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"qel://app/index.html", true},
      {"qel://app/assets/startup-logo.png", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"qel://app.evil/index.html", false},
      {"https://qel-site.example/", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"about:blankx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap.may_load(c.address), c.allowed) << c.address;
}

}  // namespace
}  // namespace qel::context
