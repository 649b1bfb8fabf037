#include "downloads/support.hpp"

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "downloads/download_test_support.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(Sha256File, MatchesTheStandardDigest) {
  TempDir dir;
  test::write_file(dir / "empty", "");
  EXPECT_EQ(*sha256_file(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Crosses the 1 MiB read buffer several times, with a short tail.
  std::string big(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
  test::write_file(dir / "big", big);
  EXPECT_EQ(*sha256_file(dir / "big"), sha256_hex(big));
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);
  EXPECT_FALSE(sha256_file(dir.path()).ok());  // a folder cannot be read
}

TEST(DigestText, EqualIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(digest_text_equal("abcDEF09", "ABCdef09"));
  EXPECT_FALSE(digest_text_equal("abc", "abcd"));
  EXPECT_FALSE(digest_text_equal("\xc3\x84", "\xc3\xa4"));  // no folding beyond ASCII
}

// A move that fails with a given error for the first `failures` attempts.
struct ScriptedMove {
  std::error_code error;
  int failures;
  int attempts = 0;
  std::error_code operator()(const std::filesystem::path& from, const std::filesystem::path& to) {
    ++attempts;
    if (attempts <= failures) return error;
    return system_move(from, to);
  }
};

TEST(RenameWithRetry, RetriesTransientKindsOnTheSchedule) {
  TempDir dir;
  const auto busy = std::make_error_code(std::errc::device_or_resource_busy);
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    std::error_code error;
    int failures;
    bool moved;
    int attempts;
    std::vector<long> waits;
  };
  const std::vector<Case> cases = {
      {busy, 2, true, 3, {80, 160}},                       // clears after about 200 ms
      {denied, 4, true, 5, {80, 160, 320, 640}},           // the fifth attempt succeeds
      {busy, 100, false, 5, {80, 160, 320, 640}},          // never clears: five attempts
      {missing, 100, false, 1, {}},                        // not retried at all
      // An I/O error is not retried although its number is Windows' "access denied".
      {std::error_code(EIO, std::generic_category()), 100, false, 1, {}},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "a.part", "new");
    test::write_file(dir / "a", "old");
    ScriptedMove move{c.error, c.failures};
    std::vector<long> waits;
    auto sleep = [&](std::chrono::milliseconds ms) { waits.push_back(static_cast<long>(ms.count())); };
    const auto result = replace_file_blocking(dir / "a.part", dir / "a", std::ref(move), sleep);
    EXPECT_EQ(result.ok(), c.moved) << c.error.message();
    EXPECT_EQ(move.attempts, c.attempts);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(test::read_file(dir / "a"), c.moved ? "new" : "old");
    EXPECT_EQ(std::filesystem::exists(dir / "a.part"), !c.moved);
    if (!c.moved) {
      EXPECT_EQ(result.error(), os_error_text(c.error));
    }
  }
}

TEST(RenameWithRetry, RealMoveReplacesAndReportsMissingSource) {
  TempDir dir;
  test::write_file(dir / "p", "fresh");
  test::write_file(dir / "t", "stale");
  EXPECT_TRUE(replace_file_blocking(dir / "p", dir / "t").ok());
  EXPECT_EQ(test::read_file(dir / "t"), "fresh");
  auto again = replace_file_blocking(dir / "p", dir / "t");  // gone now: no waiting
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("(os error 2)"), std::string::npos);
}

TEST(DiskFree, EmptyAndMissingGiveNothing) {
  TempDir dir;
  EXPECT_FALSE(disk_free_bytes(""));
  EXPECT_FALSE(disk_free_bytes((dir / "no" / "such").string()));
  EXPECT_TRUE(disk_free_bytes(dir.path().string()));
}

TEST(DescribeHttpError, FlagsAndCauseChain) {
  EXPECT_EQ(describe_http_error({}), "timeout=false connect=false body=false decode=false source=");
  HttpFailure f;
  f.timeout = true;
  f.connect = true;
  f.causes = {"  first\r\n  cause \t", "second\xe3\x80\x80" "cause"};
  EXPECT_EQ(describe_http_error(f),
            "timeout=true connect=true body=false decode=false source=first cause <- second cause");
  HttpFailure ten;
  ten.body = true;
  for (int i = 0; i < 10; ++i) ten.causes.push_back("c" + std::to_string(i));
  EXPECT_EQ(describe_http_error(ten),
            "timeout=false connect=false body=true decode=false source=c0 <- c1 <- c2 <- c3 <- c4 "
            "<- c5 <- c6 <- c7");
}

TEST(DownloadMetric, LineFields) {
  EXPECT_EQ(format_download_metric("m.zip", 206, "done", 100, 300, 1000, 5, 0, 9),
            "METRIC m.zip http=206 outcome=done run_bytes=0 base_bytes=300 total_bytes=1000 "
            "ttfb_ms=5 stream_ms=0 total_ms=9 net_MBps=0.00");
  EXPECT_EQ(format_download_metric("m.zip", 200, "done", 10485760, 0, 10485760, 1, 2000, 2100),
            "METRIC m.zip http=200 outcome=done run_bytes=10485760 base_bytes=0 "
            "total_bytes=10485760 ttfb_ms=1 stream_ms=2000 total_ms=2100 net_MBps=5.00");
  TempDir dir;
  write_download_metric("x", 200, "canceled", 1, 0, 2, 3, 4, 5);
  EXPECT_TRUE(test::has_line(dir.download_log(), {"METRIC x http=200 outcome=canceled run_bytes=1"}));
}

TEST(TextHelpers, Digest) {
  EXPECT_TRUE(is_hex_digest(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a') + "g"));
}

TEST(Decimal, ShortestWithoutExponent) {
  EXPECT_EQ(format_decimal(0), "0");
  EXPECT_EQ(format_decimal(5), "5");
  EXPECT_EQ(format_decimal(1.5), "1.5");
  EXPECT_EQ(format_decimal(1.0 / 1048576.0), "0.00000095367431640625");
  EXPECT_EQ(format_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(format_fixed(1.25, 1), "1.2");
  EXPECT_EQ(format_fixed(2.0 / 3.0, 2), "0.67");
}

}  // namespace
}  // namespace qel
