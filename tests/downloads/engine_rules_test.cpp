// The engine's pure decisions and the dl_file checks that need no server.
#include <gtest/gtest.h>

#include "core/file_lock.hpp"
#include "downloads/download_test_support.hpp"
#include "downloads/engine.hpp"
#include "downloads/part_meta.hpp"
#include "platform/utf8_path.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The end of a logged path inside the test's folder: log lines are redacted, and on Windows the
// temporary folder lies inside the profile folder, which the log hides.
std::string logged_tail(const fs::path& p) { return utf8_text(fs::path(p).make_preferred()); }
using test::TempDir;

const std::string kMismatch = "服务器续传范围与本地断点不一致，已保留断点，请稍后重试";

// A 206 is accepted only if its range starts at the local offset, runs to the last byte of the
// file and agrees with the length header when there is one. The result is the size of the whole
// file: for "bytes 100-299/300" at offset 100 the 200 remaining bytes lead to 300. A 200 is
// accepted at any offset and yields its length, or 0 when that is unknown. Other statuses are
// refused with their number in the sentence.
TEST(CheckResumeResponse, RangeAndLengthRules) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> range;
    std::optional<std::uint64_t> length;
    std::uint64_t offset;
    // A number means the answer is accepted with that total size, a text means it is refused with
    // that sentence. The table writes std::uint64_t{300} so that the value selects the number
    // alternative without a narrowing conversion from int.
    std::variant<std::uint64_t, std::string> expect;
  };
  const std::vector<Case> cases = {
      {206, "bytes 100-299/300", 200, 100, std::uint64_t{300}},
      {206, "bytes 100-299/300", std::nullopt, 100, std::uint64_t{300}},
      {206, "bytes +100-+299/+300", 200, 100, std::uint64_t{300}},
      {206, "bytes 100-199/300", 100, 100, kMismatch},       // stops early
      {206, "bytes 100-299/*", 200, 100, kMismatch},         // no size
      {206, "Bytes 100-299/300", 200, 100, kMismatch},       // capital B
      {206, std::nullopt, 200, 100, kMismatch},              // header missing
      {206, "bytes 100-299/300", 199, 100, kMismatch},       // length disagrees
      {206, "bytes 0-299/300", 300, 100, kMismatch},         // starts elsewhere
      {206, "bytes 0-299/300", 300, 0, std::uint64_t{300}},  // 206 without Range, whole file
      {206, "bytes 0-99/300", 100, 0, kMismatch},
      {206, "bytes -1-299/300", 300, 0, kMismatch},
      {206, "bytes 0-18446744073709551616/18446744073709551617", std::nullopt, 0, kMismatch},
      {200, std::nullopt, 1000, 100, std::uint64_t{1000}},  // server ignored the range
      {200, std::nullopt, std::nullopt, 0, std::uint64_t{0}},
      {204, std::nullopt, 0, 0, "下载响应异常（HTTP 204），未修改断点"},
      {302, std::nullopt, 0, 0, "下载响应异常（HTTP 302），未修改断点"},
  };
  // The label names status and range, since all rows fail on the same source lines.
  for (const auto& c : cases) {
    auto r = check_resume_response(c.status, c.range, c.length, c.offset);
    const std::string label = std::to_string(c.status) + " " + c.range.value_or("(none)");
    if (std::holds_alternative<std::uint64_t>(c.expect)) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error();
      EXPECT_EQ(*r, std::get<std::uint64_t>(c.expect)) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), std::get<std::string>(c.expect)) << label;
    }
  }
}

// The size is what follows the last slash, or the whole trimmed text when there is no slash, as in
// " 77 ". 0 stands for unknown and covers a star, a negative number and a missing header, so
// callers must not take it for an empty file.
TEST(Range416, SizeAfterTheLastSlash) {
  EXPECT_EQ(range_size_416("bytes */1000"), 1000u);
  EXPECT_EQ(range_size_416("bytes 0-99/1000"), 1000u);
  EXPECT_EQ(range_size_416(" 77 "), 77u);
  EXPECT_EQ(range_size_416("bytes */+5"), 5u);
  EXPECT_EQ(range_size_416("bytes */*"), 0u);
  EXPECT_EQ(range_size_416("bytes */-5"), 0u);
  EXPECT_EQ(range_size_416(std::nullopt), 0u);
}

// 500 to 599 share one sentence that carries the number. A status without a sentence of its own,
// on either side of that range, falls back to the bare "HTTP n".
TEST(HttpStatusSentence, Table) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "登录已过期，请重新登录"},
      {403, "今日下载流量已用完"},
      {404, "文件不存在（服务器上未找到）"},
      {409, "服务器运行版本与下载源尚未同步，已停止重复下载，请等待管理员完成模组更新"},
      {429, "请求过于频繁，请稍后再试"},
      {500, "服务器繁忙（HTTP 500），请稍后重试"},
      {503, "服务器繁忙（HTTP 503），请稍后重试"},
      {599, "服务器繁忙（HTTP 599），请稍后重试"},
      {418, "HTTP 418"},
      {402, "HTTP 402"},
      {600, "HTTP 600"},
  };
  for (const auto& [status, sentence] : cases) EXPECT_EQ(http_status_sentence(status), sentence);
}

TEST(DiskSpace, NeedsTheWholeFilePlusReserve) {
  const std::uint64_t gib = 1073741824;
  // Need and free space both print as 1.2 GB here although the space falls short: the comparison
  // is made in bytes and only the sentence is rounded. The two lines below pin the limit: for this
  // file 1337144115 bytes are enough and one byte less is not.
  auto s = disk_space_shortfall(gib, 1288490188);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "磁盘空间不足：需要约 1.2 GB，目标盘剩余 1.2 GB");
  EXPECT_FALSE(disk_space_shortfall(gib, 1337144115));  // exactly the need
  EXPECT_TRUE(disk_space_shortfall(gib, 1337144114));
  // Adding the reserve to the largest 64-bit size must not wrap around, as the small sum would
  // then seem to fit.
  EXPECT_TRUE(disk_space_shortfall(UINT64_MAX, UINT64_MAX - 1));
}

class DlFileChecks : public ::testing::Test {
 protected:
  // The folder is declared first so that the data folder is redirected before the other members
  // exist, and it is removed after they are gone.
  TempDir dir;
  DlSessions sessions;
  DownloadEnv env;
  DownloadOutcome call(std::string url, std::optional<std::string> folder, std::string name,
                       std::optional<std::string> sha = std::nullopt) {
    // The outcome has two levels. A failed outcome carries a plain sentence, while a successful
    // one carries a JSON object whose own "ok" field may still be false. The tests check which of
    // the two a case produces, not only its text.
    return dl_file({std::move(url), std::move(folder), std::move(name), std::move(sha)}, sessions, env);
  }
};

TEST_F(DlFileChecks, RefusedArgumentsCreateAndLogNothing) {
  const std::string folder = (dir / "new").string();
  struct Case {
    std::string url;
    std::string name;
    std::optional<std::string> sha;
    std::string sentence;
  };
  // The scheme is matched in lower case only. A digest needs 64 characters, all of them
  // hexadecimal, so 63 letters fail on length and the added "g" fails on content. A name is
  // refused when its last component is empty, "." or "..".
  const std::vector<Case> cases = {
      {"HTTPS://h/x", "x.zip", std::nullopt, "参数无效"},
      {"ftp://h/x", "x.zip", std::nullopt, "参数无效"},
      {"https://h/x", "", std::nullopt, "参数无效"},
      {"https://h/x", "x.zip", std::string(63, 'a'), "参数无效"},
      {"https://h/x", "x.zip", std::string(63, 'a') + "g", "参数无效"},
      {"https://h/x", ".", std::nullopt, "文件名无效"},
      {"https://h/x", "a/..", std::nullopt, "文件名无效"},
      {"https://h/x", "/", std::nullopt, "文件名无效"},
  };
  for (const auto& c : cases) {
    auto r = call(c.url, folder, c.name, c.sha);
    ASSERT_TRUE(r.ok()) << c.url << " " << c.name;
    // The JSON object keeps its keys sorted, so "error" comes before "ok" in the text.
    EXPECT_EQ(r->dump(), "{\"error\":\"" + c.sentence + "\",\"ok\":false}");
  }
  // The arguments are checked before anything touches the disk: the folder passed in was never
  // made, and no log line was written.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(dir.download_log().empty());
}

TEST_F(DlFileChecks, ConnectionFailureKeepsNothingLockedAndLogsBeginAndFail) {
  // Nothing listens on port 1 of the loopback address.
  const std::string folder = (dir / "a" / "b").string();
  // The backslash counts as a separator: the target and most log lines use "x.zip", while the REQ
  // line below shows the name as it was passed.
  auto r = call("https://127.0.0.1:1/x.zip", folder, "sub\\x.zip", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "连接失败：网络连接中断或超时，已保留下载进度");
  EXPECT_TRUE(fs::is_directory(folder));
  // A failed call must give its entry back, or later calls for the same target would be refused as
  // busy.
  EXPECT_TRUE(sessions.entries().empty());
  const auto log = dir.download_log();
  // The empty digest prints as nothing after "expected_sha256=", unlike the missing one at the end
  // of this test, which prints as "none".
  EXPECT_TRUE(test::has_line(log, {"BEGIN x.zip task=", " dest=",
                                   logged_tail(fs::path("a") / "b" / "x.zip") + " expected_sha256= old={\"error\":"}))
      << ::testing::PrintToString(log);
  EXPECT_TRUE(test::has_line(log, {"REQ sub\\x.zip resumeFrom=0MB"}));
  EXPECT_TRUE(test::has_line(log, {"NETWORK x.zip task=", "phase=request timeout=false connect=true"}));
  EXPECT_TRUE(test::has_line(log, {"FAIL x.zip task=", "phase=request elapsed_ms=",
                                   "error=连接失败：网络连接中断或超时，已保留下载进度 part={\"bytes\":0,"}));
  // The next call for the same file is not refused, and the null digest prints as none.
  auto again = call("https://127.0.0.1:1/x.zip", folder, "x.zip");
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(test::has_line(dir.download_log(), {"expected_sha256=none old="}));
}

TEST_F(DlFileChecks, BusyTargetsAreRefusedWithABusyLine) {
  const fs::path folder = dir / "Mods";
  fs::create_directories(folder);
  // The entry held here has another URL and a name that differs in case, so what collides is the
  // target file, compared without regard to case.
  auto held = acquire_download_lock(sessions, "https://h/other|a.zip", folder / "A.zip");
  ASSERT_TRUE(held.ok());
  auto r = call("https://127.0.0.1:1/a.zip", folder.string(), "a.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kDownloadBusySentence);
  EXPECT_TRUE(test::has_line(dir.download_log(), {"BUSY a.zip 该文件的上一次下载尚未结束，请稍后重试"}));
  // The entry has to go before the second half, which expects an empty table at the end.
  held->release();

  // Held by another process: the table stays as it was.
  LockAttempt other = open_and_try_lock(folder / "b.zip.part.lock");  // another open file description
  ASSERT_TRUE(other.locked());
  auto r2 = call("https://127.0.0.1:1/b.zip", folder.string(), "b.zip");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), kHeldByOtherSentence);
  EXPECT_TRUE(test::has_line(dir.download_log(), {"BUSY b.zip " + std::string(kHeldByOtherSentence)}));
  // The attempt that failed on the lock file must not leave an entry behind in the table.
  EXPECT_TRUE(sessions.entries().empty());
}

TEST_F(DlFileChecks, FolderProblemsAreRejected) {
  // A regular file stands where a parent folder is needed, so creating "sub" beneath it fails.
  // Only the start of the sentence is compared, because the rest is not fixed here.
  test::write_file(dir / "file", "x");
  auto r = call("https://127.0.0.1:1/a.zip", (dir / "file" / "sub").string(), "a.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("无法创建下载目录：", 0), 0u);
  // No folder at all (the Downloads folder unknown): refused at the lock, with a BUSY line.
  auto none = call("https://127.0.0.1:1/a.zip", std::nullopt, "a.zip");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("无法访问下载目录：", 0), 0u);
  EXPECT_TRUE(test::has_line(dir.download_log(), {"BUSY a.zip 无法访问下载目录："}));
}

// A part in a folder with a Chinese name is found again with its record: the request asks
// for the rest, and a failed connection keeps both for the next try.
TEST_F(DlFileChecks, ChineseNamedPartResumesFromItsRecord) {
  const fs::path folder = dir.path() / fs::u8path("模组");
  fs::create_directories(folder);
  const fs::path part = folder / fs::u8path("地图.zip.part");
  test::write_file(part, std::string(1048576, 'p'));
  // The digest has to equal the one passed to the call below, otherwise the part would not count
  // as belonging to this download. The part holds 1048576 of 2097152 bytes, which the log shows as
  // resumeFrom=1MB.
  write_part_meta(utf8_text(part), std::string(64, 'a'), 2097152);
  EXPECT_TRUE(fs::exists(folder / fs::u8path("地图.zip.part.meta")));

  // The last part of the URL differs from the name on purpose: the file on disk is named after the
  // argument.
  auto r = call("https://127.0.0.1:1/map.zip", utf8_text(folder), "地图.zip", std::string(64, 'a'));
  ASSERT_FALSE(r.ok());
  const auto log = dir.download_log();
  EXPECT_TRUE(test::has_line(
      log, {"BEGIN 地图.zip task=", " dest=", logged_tail(fs::u8path("模组") / fs::u8path("地图.zip")) + " "}))
      << ::testing::PrintToString(log);
  EXPECT_TRUE(test::has_line(log, {"REQ 地图.zip resumeFrom=1MB"})) << ::testing::PrintToString(log);
  EXPECT_EQ(fs::file_size(part), 1048576u);
  EXPECT_EQ(read_part_meta_size(utf8_text(part)), 2097152u);
}

TEST(DlCancelCommand, AnswersANumber) {
  TempDir dir;
  DlSessions sessions;
  // The answer counts the downloads that were told to stop, so an unknown one gives 0 and no
  // error.
  EXPECT_EQ(dl_cancel(sessions, "https://h/a", "a").dump(), "{\"cancelled\":0}");
  auto g = acquire_download_lock(sessions, "https://h/a|a", dir / "a");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(dl_cancel(sessions, "https://h/a", "a").dump(), "{\"cancelled\":1}");
  // The name is compared as it was passed, without reducing it to its last component: "x/a" does
  // not find the entry made for "a".
  EXPECT_EQ(dl_cancel(sessions, "https://h/a", "x/a").dump(), "{\"cancelled\":0}");
}

}  // namespace
}  // namespace qel
