// The download engine end to end against the fake community site over real TLS.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cctype>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/fake_site_support.hpp"
#include "core/file_helpers.hpp"
#include "downloads/download_test_support.hpp"
#include "downloads/engine.hpp"
#include "downloads/file_digest.hpp"
#include "downloads/local_mods.hpp"
#include "downloads/part_meta.hpp"
#include "platform/loopback_socket.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::TempDir;

// The expected sentence when the finished part cannot take the place of the target file.
const std::string kInUse =
    "无法替换模组文件，可能被游戏、启动器或安全软件占用，也可能没有写入权限。请关闭占用程序或检查目录权限后重试；已保留下载断点";

// One site serves all tests of this process. Its scripted rules and recorded requests outlive a
// single test, which is why SetUp resets it.
test::FakeSite& site() { return test::FakeSite::shared(); }

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site().ok());
    site().reset();
    // The environment keeps plain pointers to the fixture: the event sink here and `this` in the
    // sleep hook below. A download must therefore have ended before the fixture is destroyed.
    env.events = &events;
    env.client_base = site().client_config();
    // Waits are recorded instead of slept, so retry tests run at once and can compare the exact
    // delays.
    env.sleep = [this](std::chrono::milliseconds ms) { waits.push_back(ms.count()); };
    // Several tests place a part or an old target here before the first download, so the folder
    // cannot wait for the engine to create it.
    fs::create_directories(folder());
  }

  fs::path folder() const { return dir / "mods"; }
  fs::path target(const std::string& name) const { return folder() / name; }
  // The suffix is added to the full name, so "a.zip" gives "a.zip.part", and its record is
  // "a.zip.part.meta". It is text rather than a path because the functions for the record take
  // text.
  std::string part(const std::string& name) const { return target(name).string() + ".part"; }

  DownloadOutcome get(const std::string& url, const std::string& name, std::optional<std::string> sha = std::nullopt) {
    // As with any dl_file call, ok() says only that an object came back; its "ok" field says
    // whether the file arrived.
    return dl_file({url, folder().string(), name, std::move(sha)}, sessions, env);
  }
  // The requests the site saw for a path, oldest first.
  std::vector<json> seen(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : site().requests()) {
      // This is a prefix match, so a request with a query after the path still counts.
      if (r["path"].get<std::string>().rfind(path, 0) == 0) out.push_back(r);
    }
    return out;
  }
  // A part with `bytes` and a record that matches a download of `sha` and `size`.
  void seed_part(const std::string& name, const std::string& bytes, const std::string& sha, std::uint64_t size) {
    test::write_file(part(name), bytes);
    // The engine resumes a part only when its record fits the request. A test that wants a fresh
    // start leaves the record out or writes another digest.
    write_part_meta(part(name), sha, size);
  }
  std::string meta(const std::string& name) const {
    // The marker tells a missing record from one that exists but is empty.
    return fs::exists(part(name) + ".meta") ? test::read_file(part(name) + ".meta") : "(none)";
  }

  // The folder comes first among the members: it redirects the log before anything can write to
  // it, and it is removed last.
  TempDir dir;
  DlSessions sessions;
  RecordingEventSink events;
  DownloadEnv env;
  std::vector<long> waits;
};

json rule_body(const std::string& path, const std::string& bytes, json extra = json::object()) {
  // The body travels inside JSON, which cannot hold arbitrary bytes as text, hence the base64.
  json r = {{"path", path}, {"bodyBase64", test::base64(bytes)}};
  // The extras are merged last, so they add to the basic rule or replace its fields.
  r.update(extra);
  return r;
}

// Follows one successful download through everything it leaves behind: the replaced target, the
// answer, the request headers, the progress events and the log lines. The part and its record are
// gone afterwards, while the lock file stays.
TEST_F(Engine, FreshDownloadIsVerifiedMovedAndReported) {
  const auto& mod = site().mods().at(0);
  // An old file with the same name is present, so the final move has to replace it rather than
  // merely create it.
  test::write_file(target(mod.name), "old content");
  env.auth_token = [] { return std::string("tok-123"); };
  auto r = get(mod.url, mod.name, mod.sha256);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*sha256_file(target(mod.name)), mod.sha256);
  // The verified answer names the digest with the size and time the folder listing shows
  // for the file, so the page can keep the digest instead of reading the file again.
  const json listed = list_local_mods(folder().string());
  // The listing shows one entry although the lock file lies in the same folder.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(r->dump(), json({{"ok", true},
                             {"path", listed[0]["path"]},
                             {"sha256", mod.sha256},
                             {"size", listed[0]["size"]},
                             {"mtime", listed[0]["mtime"]}})
                           .dump());
  EXPECT_EQ(listed[0]["size"], mod.size);
  EXPECT_FALSE(fs::exists(part(mod.name)));
  EXPECT_FALSE(fs::exists(part(mod.name) + ".meta"));
  EXPECT_TRUE(fs::exists(target(mod.name).string() + ".part.lock"));
  EXPECT_TRUE(sessions.entries().empty());

  const auto path = mod.url.substr(mod.url.find("/api/"));
  const auto reqs = seen(path);
  ASSERT_EQ(reqs.size(), 1u);
  // "identity" asks for the plain bytes. With a compressed body, lengths and range offsets would
  // no longer be those of the file.
  EXPECT_EQ(reqs[0]["headers"]["accept-encoding"], "identity");
  EXPECT_EQ(reqs[0]["headers"]["cookie"], "auth_token=tok-123");
  EXPECT_FALSE(reqs[0]["headers"].contains("range"));

  const auto progress = events.named("dl:progress");
  // Two events are the least that can be expected, the opening one at 0 bytes and the closing
  // "done". How many lie between depends on timing, so only the two ends are checked.
  ASSERT_GE(progress.size(), 2u);
  const json& first = progress.front().payload;
  EXPECT_EQ(first["phase"], "downloading");
  EXPECT_EQ(first["received"], 0);
  EXPECT_EQ(first["total"], mod.size);
  EXPECT_EQ(first.dump().rfind("{\"dest\":", 0), 0u);
  const json& last = progress.back().payload;
  EXPECT_EQ(last["phase"], "done");
  EXPECT_EQ(last["received"], mod.size);
  EXPECT_EQ(last["filename"], mod.name);
  EXPECT_EQ(last["url"], mod.url);

  const auto log = dir.download_log();
  EXPECT_TRUE(test::has_line(log, {"SERVER " + mod.name + " task=", " request_id="}));
  // The site supplies a request id, so the placeholder for a missing one must not show up.
  EXPECT_FALSE(test::has_line(log, {"request_id=unavailable"}));
  EXPECT_TRUE(test::has_line(
      log, {"HEAD " + mod.name, " http=200 resume_bytes=0 content_length=some(" + std::to_string(mod.size) +
                                    ") content_range=none "
                                    "content_type=some(\"application/zip\") content_encoding=none ttfb_ms="}));
  EXPECT_TRUE(test::has_line(log, {"START " + mod.name + " http=200 total=", "MB resumeFrom=0MB"}));
  EXPECT_TRUE(test::has_line(log, {"OK " + mod.name + " 0.3MB 用时"}));
  EXPECT_TRUE(test::has_line(
      log, {"METRIC " + mod.name + " http=200 outcome=done run_bytes=" + std::to_string(mod.size) + " base_bytes=0"}));
}

TEST_F(Engine, CookieOnlyForTheTrustedSite) {
  const std::string body = test::pattern_bytes(1000, 1);
  env.auth_token = [] { return std::string("tok-123"); };
  // One rule answers both downloads below, the first through the foreign address and the second
  // through the site's own.
  site().script(rule_body("/files/a.zip", body, {{"times", 0}}));
  // A token is set here and must still not be sent, because the address is foreign.
  ASSERT_TRUE(get(site().foreign_url("/files/a.zip"), "a.zip").ok());
  // Now the address is the site's own but the token is empty: no cookie header at all is expected,
  // rather than one with an empty value.
  env.auth_token = [] { return std::string(); };
  auto unverified = get(site().url("/files/a.zip"), "a.zip");
  ASSERT_TRUE(unverified.ok());
  // Without an expected digest nothing was verified, so no digest is handed back.
  EXPECT_EQ(unverified->dump(), json({{"ok", true}, {"path", target("a.zip").string()}}).dump());
  const auto reqs = seen("/files/a.zip");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0]["headers"].contains("cookie"));
  EXPECT_FALSE(reqs[1]["headers"].contains("cookie"));
  EXPECT_EQ(test::read_file(target("a.zip")), body);
}

// An error status is an answer the engine understands, so it comes back as an object with "ok"
// false, not as a rejection. The part and its record must survive each of them, so that a later
// try can go on from byte 100.
TEST_F(Engine, ErrorStatusesKeepThePartAndRecord) {
  const std::string body = test::pattern_bytes(400, 2);
  const std::string sha = sha256_hex(body);
  struct Case {
    int status;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {401, "登录已过期，请重新登录"},
      {403, "今日下载流量已用完"},
      {404, "文件不存在（服务器上未找到）"},
      {409, "服务器运行版本与下载源尚未同步，已停止重复下载，请等待管理员完成模组更新"},
      {429, "请求过于频繁，请稍后再试"},
      {500, "服务器繁忙（HTTP 500），请稍后重试"},
      {503, "服务器繁忙（HTTP 503），请稍后重试"},
      {418, "HTTP 418"},
  };
  for (const auto& c : cases) {
    seed_part("s.zip", body.substr(0, 100), sha, 400);
    const std::string record = meta("s.zip");
    site().script({{"path", "/files/s.zip"}, {"status", c.status}, {"json", {{"error", "x"}}}});
    auto r = get(site().url("/files/s.zip"), "s.zip", sha);
    ASSERT_TRUE(r.ok()) << c.status << ": " << r.error();
    EXPECT_EQ(r->dump(), json({{"ok", false}, {"error", c.sentence}}).dump());
    EXPECT_EQ(test::read_file(part("s.zip")), body.substr(0, 100)) << c.status;
    EXPECT_EQ(meta("s.zip"), record) << c.status;
    EXPECT_TRUE(test::has_line(dir.download_log(),
                               {"FAIL s.zip 原因: " + c.sentence + "（HTTP " + std::to_string(c.status) + "）"}));
  }
  const auto reqs = seen("/files/s.zip");
  // One request per case also shows that the engine does not repeat a request by itself, not even
  // after 429 or 503.
  ASSERT_EQ(reqs.size(), cases.size());
  for (const auto& q : reqs) EXPECT_EQ(q["headers"]["range"], "bytes=100-");
  // No body was taken in any of these cases, so no METRIC line may be written.
  EXPECT_FALSE(test::has_line(dir.download_log(), {"METRIC"}));
}

// Unlike the error statuses above, these answers contradict the request, and the call is rejected
// with a text. The engine asked for bytes 100 to 399. An answer that starts at 0, ends at 299 or
// names no range cannot be appended, and the 100 bytes on disk have to stay as they are.
TEST_F(Engine, UnexpectedAnswersAreRejectedAndTouchNothing) {
  const std::string body = test::pattern_bytes(400, 3);
  const std::string sha = sha256_hex(body);
  struct Case {
    json rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"status", 204}}, "下载响应异常（HTTP 204），未修改断点"},
      // A redirect from the site to a foreign address is handed back, not followed.
      {{{"status", 302}, {"redirect", site().foreign_url("/files/elsewhere.zip")}},
       "下载响应异常（HTTP 302），未修改断点"},
      {{{"status", 206}, {"headers", {{"content-range", "bytes 0-399/400"}}}, {"bytes", 400}},
       "服务器续传范围与本地断点不一致，已保留断点，请稍后重试"},
      {{{"status", 206}, {"headers", {{"content-range", "bytes 100-299/400"}}}, {"bytes", 200}},
       "服务器续传范围与本地断点不一致，已保留断点，请稍后重试"},
      {{{"status", 206}, {"bytes", 300}}, "服务器续传范围与本地断点不一致，已保留断点，请稍后重试"},
  };
  for (const auto& c : cases) {
    seed_part("u.zip", body.substr(0, 100), sha, 400);
    json rule = c.rule;
    // The path is added here so that the table rows show only what makes each answer unusual.
    rule["path"] = "/files/u.zip";
    site().script(rule);
    auto r = get(site().url("/files/u.zip"), "u.zip", sha);
    ASSERT_FALSE(r.ok()) << rule.dump();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(test::read_file(part("u.zip")), body.substr(0, 100));
    EXPECT_EQ(read_part_meta_size(part("u.zip")), 400u);
  }
  EXPECT_TRUE(test::has_line(dir.download_log(), {"FAIL u.zip task=", "phase=request", "HTTP 204"}));
}

TEST_F(Engine, ResumedAnswerForAnotherSizeResetsThePart) {
  const std::string body = test::pattern_bytes(6000, 4);
  // The record says 5000 bytes while the answer, consistent in itself, belongs to a file of 6000.
  // Appending would join two different files, and with the empty digest nothing later would
  // notice.
  seed_part("r.zip", body.substr(0, 100), "", 5000);
  site().script(rule_body("/files/r.zip", body.substr(100),
                          {{"status", 206}, {"headers", {{"content-range", "bytes 100-5999/6000"}}}}));
  auto r = get(site().url("/files/r.zip"), "r.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "断点记录与服务器文件长度不一致，已重置断点，请重新下载");
  // The part is emptied rather than deleted, and its record is removed, so the next call starts at
  // byte 0.
  EXPECT_EQ(fs::file_size(part("r.zip")), 0u);
  EXPECT_EQ(meta("r.zip"), "(none)");
}

TEST_F(Engine, PartWithoutMatchingRecordStartsOver) {
  const std::string body = test::pattern_bytes(3000, 5);
  // The first round has no record at all. The second has one of the right size but for another
  // digest, so a matching size alone is not enough to resume.
  for (bool with_foreign_record : {false, true}) {
    test::write_file(part("p.zip"), "garbage from elsewhere");
    if (with_foreign_record) write_part_meta(part("p.zip"), sha256_hex("other"), 3000);
    site().script(rule_body("/files/p.zip", body));
    auto r = get(site().url("/files/p.zip"), "p.zip", sha256_hex(body));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(target("p.zip")), body);
  }
  // Neither round may ask for a range; the garbage would otherwise have become the start of the
  // file.
  for (const auto& q : seen("/files/p.zip")) EXPECT_FALSE(q["headers"].contains("range"));
  EXPECT_TRUE(test::has_line(dir.download_log(), {"INFO p.zip 断点身份不符"}));
}

TEST_F(Engine, DigestWithBlanksAndCapitalsResumesItsPart) {
  const std::string body = test::pattern_bytes(3000, 13);
  const std::string sha = sha256_hex(body);
  std::string upper = sha;
  // toupper() is defined only for values of unsigned char and EOF, hence the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  seed_part("t.zip", body.substr(0, 1000), sha, 3000);
  site().script(rule_body("/files/t.zip", body.substr(1000),
                          {{"status", 206}, {"headers", {{"content-range", "bytes 1000-2999/3000"}}}}));
  // The digest is trimmed, including the wide space U+3000, and put in lower case before it is
  // compared with the record. Without that the record would not match, and the request would carry
  // no range.
  auto r = get(site().url("/files/t.zip"), "t.zip", " \t" + upper + "\u3000");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(test::read_file(target("t.zip")), body);
  EXPECT_EQ(seen("/files/t.zip").at(0)["headers"]["range"], "bytes=1000-");
}

TEST_F(Engine, APartDamagedOnDiskFailsTheDigestOfItsResume) {
  // The digest covers the bytes the part already holds as they are on disk, not only those
  // that arrive: a changed byte there is caught and the part cleared.
  const std::string body = test::pattern_bytes(3000, 15);
  const std::string sha = sha256_hex(body);
  std::string damaged = body.substr(0, 1000);
  // One flipped bit leaves the length as it was, so neither the size in the record nor the range
  // can reveal it; only the digest does.
  damaged[10] = static_cast<char>(damaged[10] ^ 1);
  seed_part("v.zip", damaged, sha, 3000);
  site().script(rule_body("/files/v.zip", body.substr(1000),
                          {{"status", 206}, {"headers", {{"content-range", "bytes 1000-2999/3000"}}}}));
  auto r = get(site().url("/files/v.zip"), "v.zip", sha);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["error"], "文件校验未通过（内容与服务器清单不一致），已清理损坏的断点，请重新下载");
  EXPECT_FALSE(fs::exists(target("v.zip")));
  EXPECT_FALSE(fs::exists(part("v.zip")));
  EXPECT_TRUE(test::has_line(dir.download_log(), {"METRIC v.zip http=206 outcome=hash_mismatch"}));
}

TEST_F(Engine, FullAnswerToARangeRequestRewritesThePart) {
  const std::string body = test::pattern_bytes(3000, 6);
  // The empty digest and size 0 make a record of a download whose digest and size are both
  // unknown. It still fits a call without a digest, so the engine asks to resume at 1000.
  seed_part("f.zip", std::string(1000, 'z'), "", 0);
  // The rule answers 200 with all 3000 bytes. They must replace the part; appending them would
  // give a file of 4000 bytes that starts with 1000 times "z".
  site().script(rule_body("/files/f.zip", body));
  auto r = get(site().url("/files/f.zip"), "f.zip");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(target("f.zip")), body);
  EXPECT_EQ(seen("/files/f.zip").at(0)["headers"]["range"], "bytes=1000-");
}

// A 416 to a ranged request can mean that nothing is left to fetch or that the part no longer fits
// the server's file. The engine takes the part as complete only if its length equals the size in
// the header and its digest matches. Otherwise it clears the part and asks for a new download.
TEST_F(Engine, RangeNotSatisfiable) {
  const std::string body = test::pattern_bytes(1000, 7);
  const std::string sha = sha256_hex(body);
  const json r416 = {{"path", "/files/w.zip"}, {"status", 416}, {"headers", {{"content-range", "bytes */1000"}}}};
  const std::string stale = "断点已失效（服务器文件可能已更新），已清理，请重新下载";

  // The part already holds the whole, correct file: verified and moved without a body.
  test::write_file(target("w.zip"), "old");
  // All 1000 bytes are there, so the request starts at byte 1000, just past the end of the file.
  seed_part("w.zip", body, sha, 1000);
  site().script(r416);
  auto done = get(site().url("/files/w.zip"), "w.zip", sha);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ((*done)["ok"], true);
  EXPECT_EQ((*done)["sha256"], sha);
  EXPECT_EQ((*done)["size"], 1000);
  EXPECT_EQ(test::read_file(target("w.zip")), body);
  EXPECT_FALSE(fs::exists(part("w.zip")));
  EXPECT_EQ(meta("w.zip"), "(none)");
  EXPECT_TRUE(test::has_line(dir.download_log(), {"OK w.zip 断点已完整（416 / 1000 字节，哈希通过）直接落盘"}));
  // The metric counts the whole part as run_bytes although no body was streamed, with a base of 0
  // and a stream time of 0.
  EXPECT_TRUE(test::has_line(dir.download_log(), {"METRIC w.zip http=416 outcome=done_416 run_bytes=1000 base_bytes=0 "
                                                  "total_bytes=1000",
                                                  "stream_ms=0"}));
  EXPECT_EQ(events.named("dl:progress").back().payload["phase"], "done");

  // Every other 416 clears the part and leaves the record; the target is untouched.
  struct Case {
    std::string part_bytes;
    std::string sha;
    std::string range;
  };
  std::string corrupt = body;
  // One bit changes in the middle, so the length still fits and the digest has to decide.
  corrupt[500] ^= 1;
  const std::vector<Case> cases = {
      {corrupt, sha, "bytes */1000"},              // whole length, wrong bytes
      {body.substr(0, 999), sha, "bytes */1000"},  // shorter than the server's file
      {body, "", "bytes */1000"},                  // nothing to verify against
      {body, sha, "bytes */*"},                    // size unreadable
  };
  for (const auto& c : cases) {
    // Each round deletes the part, so it is written anew for every case.
    seed_part("w.zip", c.part_bytes, c.sha, 1000);
    json rule = r416;
    rule["headers"]["content-range"] = c.range;
    site().script(rule);
    auto r = get(site().url("/files/w.zip"), "w.zip", c.sha);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), json({{"ok", false}, {"error", stale}}).dump()) << c.range;
    EXPECT_FALSE(fs::exists(part("w.zip")));
    // The record may stay, because without a part there is nothing it could resume.
    EXPECT_NE(meta("w.zip"), "(none)");
    EXPECT_EQ(test::read_file(target("w.zip")), body);
  }
  EXPECT_TRUE(test::has_line(dir.download_log(), {"outcome=stale_part"}));
}

TEST_F(Engine, WrongDigestRemovesThePartAndKeepsTheOldTarget) {
  const std::string body = test::pattern_bytes(5000, 8);
  test::write_file(target("h.zip"), "previous version");
  site().script(rule_body("/files/h.zip", body));
  // The body arrives complete and only the digest is wrong. The check runs on the part before the
  // move, so the old target is never replaced by unverified bytes.
  auto r = get(site().url("/files/h.zip"), "h.zip", sha256_hex("something else"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(),
            json({{"ok", false}, {"error", "文件校验未通过（内容与服务器清单不一致），已清理损坏的断点，请重新下载"}})
                .dump());
  EXPECT_EQ(test::read_file(target("h.zip")), "previous version");
  EXPECT_FALSE(fs::exists(part("h.zip")));
  EXPECT_NE(meta("h.zip"), "(none)");  // the next run finds no part and rewrites it
  EXPECT_TRUE(test::has_line(dir.download_log(), {"FAIL h.zip 原因: 哈希校验不通过"}));
  EXPECT_TRUE(test::has_line(dir.download_log(), {"outcome=hash_mismatch"}));

  // A digest that cannot be verified is refused before any request.
  auto bad = get(site().url("/files/h.zip"), "h.zip", "abc");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)["error"], "参数无效");
  // Still a single request for this path: the malformed digest was turned down before the site was
  // asked.
  EXPECT_EQ(seen("/files/h.zip").size(), 1u);
}

TEST_F(Engine, DroppedConnectionResumesWithTheRightRange) {
  const std::string body = test::pattern_bytes(200000, 9);
  const std::string sha = sha256_hex(body);
  // The rule ends the connection after 50000 of the 200000 bytes, which the engine sees as a
  // network failure in the stream phase and not as a normal end.
  site().script(rule_body("/files/d.zip", body, {{"cut", 50000}}));
  auto first = get(site().url("/files/d.zip"), "d.zip", sha);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "下载中断：网络响应流中断，已保留进度，可重试续传");
  EXPECT_TRUE(test::has_line(dir.download_log(), {"NETWORK d.zip task=", "phase=stream received=", "total=200000"}));
  EXPECT_TRUE(test::has_line(dir.download_log(), {"FAIL d.zip task=", "phase=stream"}));
  const std::uint64_t kept = fs::file_size(part("d.zip"));
  ASSERT_GT(kept, 0u);
  // How many of the 50000 bytes reach the part depends on timing. The test reads the real count
  // and builds the second answer from it instead of assuming a number.
  ASSERT_LE(kept, 50000u);
  EXPECT_EQ(test::read_file(part("d.zip")), body.substr(0, kept));

  // Without this, front() below would still be the first event of the broken run.
  events.clear();
  site().script(rule_body(
      "/files/d.zip", body.substr(kept),
      {{"status", 206}, {"headers", {{"content-range", "bytes " + std::to_string(kept) + "-199999/200000"}}}}));
  auto second = get(site().url("/files/d.zip"), "d.zip", sha);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["ok"], true);
  EXPECT_EQ(*sha256_file(target("d.zip")), sha);
  EXPECT_EQ(seen("/files/d.zip").at(1)["headers"]["range"], "bytes=" + std::to_string(kept) + "-");
  const json first_event = events.named("dl:progress").front().payload;
  // The opening event of a resumed run already counts the bytes on disk, so progress goes on from
  // there instead of falling back to 0.
  EXPECT_EQ(first_event["received"], kept);
  EXPECT_EQ(first_event["resumeFrom"], kept);
  // run_bytes covers this run only. With 40000 bytes kept, for example, it would be 160000 beside
  // a base of 40000.
  EXPECT_TRUE(test::has_line(dir.download_log(),
                             {"METRIC d.zip http=206 outcome=done run_bytes=" + std::to_string(200000 - kept) +
                              " base_bytes=" + std::to_string(kept)}));
}

TEST_F(Engine, RangeBodyEndingEarlyKeepsThePartForAResume) {
  const std::string body = test::pattern_bytes(100, 14);
  const std::string sha = sha256_hex(body);
  // A whole-file 206 without a length whose body ends cleanly after 60 of 100 bytes.
  site().script(rule_body("/files/k.zip", body.substr(0, 60),
                          {{"status", 206}, {"declare", nullptr}, {"headers", {{"content-range", "bytes 0-99/100"}}}}));
  // The request carries no range, yet a 206 is accepted because its range covers the whole file
  // from byte 0. The total of 100 comes from that range, and without it the missing 40 bytes would
  // go unnoticed. A clean early end is answered with an object, unlike the broken connection in
  // the test above.
  auto first = get(site().url("/files/k.zip"), "k.zip", sha);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->dump(),
            json({{"ok", false}, {"error", "下载中断：已接收 60/100 字节（已保留进度，重试可续传）"}}).dump());
  EXPECT_EQ(test::read_file(part("k.zip")), body.substr(0, 60));
  // The record holds the full size and not the 60 bytes received, so the next answer can be
  // checked against it.
  EXPECT_EQ(read_part_meta_size(part("k.zip")), 100u);
  EXPECT_FALSE(fs::exists(target("k.zip")));
  const auto log = dir.download_log();
  EXPECT_TRUE(test::has_line(log, {"FAIL k.zip 原因: 下载中断（已接收 60/100 字节，保留进度可续传）"}));
  EXPECT_TRUE(test::has_line(log, {"METRIC k.zip http=206 outcome=short_read run_bytes=60 base_bytes=0 "
                                   "total_bytes=100"}));

  site().script(rule_body("/files/k.zip", body.substr(60),
                          {{"status", 206}, {"headers", {{"content-range", "bytes 60-99/100"}}}}));
  auto second = get(site().url("/files/k.zip"), "k.zip", sha);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["ok"], true);
  EXPECT_EQ(seen("/files/k.zip").at(1)["headers"]["range"], "bytes=60-");
  EXPECT_EQ(test::read_file(target("k.zip")), body);
}

// Waits until the part holds at least `bytes`, up to a generous limit.
bool wait_for_part(const std::string& part_path, std::uint64_t bytes) {
  // A thousand rounds of 10 ms give a limit of at least ten seconds.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    // For a missing file file_size() returns the largest possible value, which passes the
    // comparison, so the error has to be checked as well.
    if (fs::file_size(part_path, ec) >= bytes && !ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(Engine, CancelWhileStreamingKeepsThePartAndTheRealServerResumesIt) {
  const auto& mod = site().mods().at(0);
  // The real bytes of the mod, fetched once at full speed.
  ASSERT_TRUE(dl_file({mod.url, (dir / "ref").string(), mod.name, mod.sha256}, sessions, env).ok());
  // The scripted rule must send exactly the bytes the site itself serves, because the resumed
  // download gets its remainder from the site and is verified as a whole.
  const std::string bytes = test::read_file(dir / "ref" / mod.name);
  const std::string path = mod.url.substr(mod.url.find("/api/"));
  site().reset();
  // The limited rate keeps the transfer running long enough for the cancel to arrive in the middle
  // of it.
  site().script(rule_body(path, bytes, {{"rate", 100000}}));

  // The future of std::async waits for its task when it is destroyed, so a failed assertion below
  // does not return until the download has ended.
  auto running = std::async(std::launch::async, [&] { return get(mod.url, mod.name, mod.sha256); });
  ASSERT_TRUE(wait_for_part(part(mod.name), 20000));
  EXPECT_EQ(dl_cancel(sessions, mod.url, mod.name)["cancelled"], 1);
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // A cancel during the stream is answered with an object, and discardPart false tells the caller
  // that the part is still there to resume.
  EXPECT_EQ(r->dump(), json({{"discardPart", false}, {"error", "已取消"}, {"ok", false}}).dump());
  const std::uint64_t kept = fs::file_size(part(mod.name));
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, mod.size);
  // The record already holds the full size at this point, which lets the next call resume without
  // starting over.
  EXPECT_EQ(read_part_meta_size(part(mod.name)), mod.size);
  EXPECT_TRUE(test::has_line(dir.download_log(), {"CANCEL " + mod.name + "（用户取消，已保留断点可续传）"}));
  EXPECT_TRUE(test::has_line(dir.download_log(), {"METRIC " + mod.name, "outcome=canceled"}));

  auto resumed = get(mod.url, mod.name, mod.sha256);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ((*resumed)["ok"], true);
  EXPECT_EQ(*sha256_file(target(mod.name)), mod.sha256);
  // The last request is the resumed one; its range starts at the length the cancel left behind.
  EXPECT_EQ(seen(path).back()["headers"]["range"], "bytes=" + std::to_string(kept) + "-");
}

// The pages loaded again while a download ran and ask for it again: the second call waits for
// the running one and answers its result; nothing is fetched twice. A call of the same URL and
// file name that asks for anything else (another folder or digest, or none) is refused rather
// than answered with a result that is not its own, and so is another file of the same target.
TEST_F(Engine, OnlyTheSameRequestWaitsForARunningDownload) {
  const std::string body = test::pattern_bytes(2000000, 11);
  const std::string sha = sha256_hex(body);
  site().script(rule_body("/files/j.zip", body, {{"rate", 100000}}));
  const std::string url = site().url("/files/j.zip");
  auto first = std::async(std::launch::async, [&] { return get(url, "j.zip", sha); });
  // Some bytes must be on disk first. The calls below would otherwise race with the start of the
  // first download, and one of them could take its place.
  ASSERT_TRUE(wait_for_part(part("j.zip"), 20000));

  const fs::path other_folder = dir / "other";
  struct Refused {
    const char* what;
    DlFileArgs args;
  };
  // The first three rows share URL and name with the running download but differ in folder or
  // digest. The last has another URL and would write to the same target.
  const std::vector<Refused> refused = {
      {"another folder", {url, other_folder.string(), "j.zip", sha}},
      {"another digest", {url, folder().string(), "j.zip", std::string(64, 'f')}},
      {"no digest", {url, folder().string(), "j.zip", std::nullopt}},
      {"another URL, same target", {site().url("/files/other/j.zip"), folder().string(), "j.zip", sha}},
  };
  for (const auto& c : refused) {
    auto r = dl_file(c.args, sessions, env);
    ASSERT_FALSE(r.ok()) << c.what << ": " << (r.ok() ? r->dump() : "");
    EXPECT_EQ(r.error(), kDownloadBusySentence) << c.what;
  }
  // A refused call must not leave a target or a part in the folder it named.
  EXPECT_FALSE(fs::exists(other_folder / "j.zip"));
  EXPECT_FALSE(fs::exists(other_folder / "j.zip.part"));
  EXPECT_TRUE(test::has_line(dir.download_log(), {"BUSY j.zip " + std::string(kDownloadBusySentence)}));

  // The same request again, its digest written in capitals: the same check, so it waits.
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto second = std::async(std::launch::async, [&] { return get(url, "j.zip", upper); });
  bool joined = false;
  // The log is the sign that the second call has joined. The cancel below must not come earlier,
  // or the second call could start a download of its own after the first has ended.
  for (int i = 0; i < 2000 && !joined; ++i) {
    joined = test::has_line(dir.download_log(), {"JOIN j.zip "});
    if (!joined) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(joined);

  // Two calls are waiting but there is one transfer, so the count is 1.
  EXPECT_EQ(dl_cancel(sessions, url, "j.zip")["cancelled"], 1);
  const json cancelled = {{"discardPart", false}, {"error", "已取消"}, {"ok", false}};
  for (auto* call : {&first, &second}) {
    auto r = call->get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), cancelled.dump());
  }
  // A single request proves that the joined call shared the first result instead of fetching the
  // file itself.
  EXPECT_EQ(seen("/files/j.zip").size(), 1u);
  EXPECT_TRUE(sessions.entries().empty());
}

TEST_F(Engine, CancelWhileWaitingForTheAnswerOrAStalledBody) {
  const std::string body = test::pattern_bytes(4000, 10);
  const std::string sha = sha256_hex(body);
  struct Case {
    json rule;
    bool object;  // the stream's cancel ending answers an object, the wait before it a text
  };
  const std::vector<Case> cases = {
      {{{"hang", true}}, false},
      {{{"delayMs", 600000}}, false},
      {rule_body("", body, {{"rate", 1}}), true},
  };
  for (const auto& c : cases) {
    // Ten bytes and a matching record make each case a ranged request, so the checks after the
    // cancel can tell an untouched part from a restarted one.
    seed_part("c.zip", body.substr(0, 10), sha, 4000);
    json rule = c.rule;
    rule["path"] = "/files/c.zip";
    site().script(rule);
    auto running = std::async(std::launch::async, [&] { return get(site().url("/files/c.zip"), "c.zip", sha); });
    // Wait until the request is out.
    for (int i = 0; i < 500 && seen("/files/c.zip").empty(); ++i) std::this_thread::sleep_for(10ms);
    // The request being out does not mean that the answer has arrived. This pause gives the
    // slow-body case time to move from waiting into the stream.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(dl_cancel(sessions, site().url("/files/c.zip"), "c.zip")["cancelled"], 1);
    // Each rule holds the transfer far longer than a minute (until the transfer's own five
    // minutes of silence end it), so an end within a minute is the cancel's.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << rule.dump();
    auto r = running.get();
    if (c.object) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ((*r)["error"], "已取消");
      EXPECT_EQ((*r)["discardPart"], false);
      // The rule answers 200 to the ranged request, so the part restarted from byte 0 and
      // keeps what arrived before the cancel.
      const std::string kept = test::read_file(part("c.zip"));
      // The comparison takes as many bytes as were kept, since their number depends on timing.
      EXPECT_EQ(kept, body.substr(0, kept.size()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "已取消");
      // No answer had been accepted when the cancel came, so the ten bytes are still exactly as
      // they were.
      EXPECT_EQ(test::read_file(part("c.zip")), body.substr(0, 10));
    }
    EXPECT_EQ(read_part_meta_size(part("c.zip")), 4000u);
    // Clears the recorded requests as well. The loop that waits for the next request would
    // otherwise end at once on the old one.
    site().reset();
  }
  // A cancel is the user's doing and must not be logged as a network failure.
  EXPECT_FALSE(test::has_line(dir.download_log(), {"NETWORK c.zip"}));
}

TEST_F(Engine, CancelDuringASlowConnect) {
  // A listener that never accepts: TCP completes, the TLS handshake never does.
  std::uint16_t port = 0;
  std::error_code ec;
  const platform::FileHandle listener = platform::listen_loopback(4, port, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/slow.zip";

  // The part is there to show that a cancel before any answer leaves it alone.
  seed_part("slow.zip", "0123456789", "", 0);
  auto running = std::async(std::launch::async, [&] { return get(url, "slow.zip"); });
  // The listener turns readable once the connection waits in its backlog: the transfer is
  // past TCP and stuck in the handshake.
  const platform::FileHandle* waiting[] = {&listener};
  std::vector<bool> ready;
  ASSERT_TRUE(platform::wait_readable(waiting, 20s, ready));
  ASSERT_TRUE(ready[0]);
  EXPECT_EQ(dl_cancel(sessions, url, "slow.zip")["cancelled"], 1);
  // Left alone, the handshake would wait out the transfer's five minutes of silence: a
  // minute, however busy the machine, shows that the cancel ended it.
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_EQ(test::read_file(part("slow.zip")), "0123456789");
  EXPECT_FALSE(test::has_line(dir.download_log(), {"NETWORK slow.zip"}));
  // The log counts a cancel during the connect as a failure in the request phase, with the cancel
  // sentence as its error.
  EXPECT_TRUE(test::has_line(dir.download_log(), {"FAIL slow.zip task=", "phase=request", "error=已取消"}));
}

TEST_F(Engine, FinalMoveRetriesAndOtherwiseKeepsEverything) {
  const std::string body = test::pattern_bytes(2000, 11);
  const std::string sha = sha256_hex(body);
  int failures_left = 2;
  // The hook refuses the first two moves and then performs the real one, so the download has to
  // succeed on the third.
  env.move = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (failures_left-- > 0) return std::make_error_code(std::errc::permission_denied);
    return system_move(from, to);
  };
  test::write_file(target("m.zip"), "old");
  site().script(rule_body("/files/m.zip", body));
  auto later = get(site().url("/files/m.zip"), "m.zip", sha);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ((*later)["ok"], true);
  EXPECT_EQ(test::read_file(target("m.zip")), body);
  // One wait follows each refused move, and the second is twice as long as the first.
  EXPECT_EQ(waits, (std::vector<long>{80, 160}));

  // Blocked for good: old target, part and record all stay.
  waits.clear();
  test::write_file(target("m.zip"), "old");
  env.move = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
  site().script(rule_body("/files/m.zip", body));
  auto blocked = get(site().url("/files/m.zip"), "m.zip", sha);
  ASSERT_TRUE(blocked.ok()) << blocked.error();
  EXPECT_EQ(blocked->dump(), json({{"discardPart", false}, {"error", kInUse}, {"ok", false}}).dump());
  // After four waits the engine gives up, answers with an object and leaves the verified part for
  // a later call.
  EXPECT_EQ(waits.size(), 4u);
  EXPECT_EQ(test::read_file(target("m.zip")), "old");
  EXPECT_EQ(test::read_file(part("m.zip")), body);
  EXPECT_EQ(read_part_expected_sha256(part("m.zip")), sha);
  EXPECT_TRUE(test::has_line(dir.download_log(), {"FAIL m.zip 原因: 落盘替换失败（", "），保留旧文件和断点"}));
  EXPECT_TRUE(test::has_line(dir.download_log(), {"outcome=rename_error"}));

  // The next attempt resumes at the end of the part: the site answers 416 and the part is moved.
  env.move = system_move;
  // The part holds all 2000 bytes, so its digest is checked again and the move is made up for
  // without a new transfer.
  site().script({{"path", "/files/m.zip"}, {"status", 416}, {"headers", {{"content-range", "bytes */2000"}}}});
  auto finished = get(site().url("/files/m.zip"), "m.zip", sha);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ((*finished)["ok"], true);
  EXPECT_EQ(test::read_file(target("m.zip")), body);
}

TEST_F(Engine, NotEnoughDiskSpaceIsAnswered) {
  // The rule declares a body of 4611686018427387904 bytes and sends none. The answer has to come
  // from the declared length, before a body is written.
  site().script({{"path", "/files/big.zip"}, {"declare", 4611686018427387904ull}, {"bytes", 0}});
  auto r = get(site().url("/files/big.zip"), "big.zip");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["error"].get<std::string>().rfind("磁盘空间不足：需要约 ", 0), 0u);
  EXPECT_TRUE(test::has_line(dir.download_log(), {"FAIL big.zip 原因: 磁盘空间不足"}));
}

// Runs one download in a child process that the test then kills with SIGKILL.
TEST(DownloadChildProcess, Run) {
  // The settings arrive through environment variables because the child runs as a new program
  // image and shares no memory with the test that started it. In an ordinary run the variable is
  // not set and the test skips itself.
  const char* url = std::getenv("QEL_DL_CHILD_URL");
  if (!url) GTEST_SKIP() << "only runs as the child of the kill test";
  DlSessions sessions;
  DownloadEnv env;
  env.client_base.connect_to.push_back(std::getenv("QEL_DL_CHILD_ROUTE"));
  env.client_base.ca_file = std::getenv("QEL_DL_CHILD_CA");
  (void)dl_file({url, std::getenv("QEL_DL_CHILD_DIR"), "k.zip", std::getenv("QEL_DL_CHILD_SHA")}, sessions, env);
}

TEST_F(Engine, ResumesAfterTheWholeProcessWasKilled) {
  const std::string body = test::pattern_bytes(300000, 12);
  const std::string sha = sha256_hex(body);
  // The body is slowed down so that the kill lands in the middle of the transfer.
  site().script(rule_body("/files/k.zip", body, {{"rate", 100000}}));
#ifndef _WIN32
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("QEL_DL_CHILD_URL", site().url("/files/k.zip").c_str(), 1);
    ::setenv("QEL_DL_CHILD_ROUTE", (site().host() + ":443:" + site().connect_to()).c_str(), 1);
    ::setenv("QEL_DL_CHILD_CA", site().ca().c_str(), 1);
    ::setenv("QEL_DL_CHILD_DIR", folder().c_str(), 1);
    ::setenv("QEL_DL_CHILD_SHA", sha.c_str(), 1);
    // The filter makes the same test binary run just the child test above.
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=DownloadChildProcess.Run", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  // The result is only stored here and asserted after the child has been killed and collected.
  // Asserting at once could leave the child running after a failure.
  const bool started = wait_for_part(part("k.zip"), 30000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(started);
  // A child that had finished by itself would report a normal exit; an end by signal shows that it
  // was still at work when it was killed.
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::uint64_t kept = fs::file_size(part("k.zip"));
  ASSERT_LT(kept, body.size());
  // Whatever reached the disk must be an unbroken beginning of the body, because the resume
  // continues right after its last byte.
  EXPECT_EQ(test::read_file(part("k.zip")), body.substr(0, kept));

  // Drops the slow rule and the child's request, so that at(0) below is the request of the resumed
  // download.
  site().reset();
  site().script(rule_body(
      "/files/k.zip", body.substr(kept),
      {{"status", 206}, {"headers", {{"content-range", "bytes " + std::to_string(kept) + "-299999/300000"}}}}));
  // The child had no chance to clean up. This call succeeds only if the killed process no longer
  // holds the target and if it had written the record before it died.
  auto r = get(site().url("/files/k.zip"), "k.zip", sha);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(*sha256_file(target("k.zip")), sha);
  EXPECT_EQ(seen("/files/k.zip").at(0)["headers"]["range"], "bytes=" + std::to_string(kept) + "-");
#endif
}

}  // namespace
}  // namespace qel
