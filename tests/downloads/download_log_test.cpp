/*
 * Checks the text that ends up in download.log: the one-line description of a failed transfer, the
 * METRIC line and two number formatters. The checks compare returned strings, except the last
 * metric check, which writes a real line and reads it back through a TempDir.
 */
#include "downloads/download_log.hpp"

#include <gtest/gtest.h>

#include "downloads/download_test_support.hpp"

namespace qel {
namespace {

using test::TempDir;

TEST(DescribeHttpError, FlagsAndCauseChain) {
  EXPECT_EQ(describe_http_error({}), "timeout=false connect=false body=false decode=false source=");
  HttpFailure f;
  f.timeout = true;
  f.connect = true;
  // Each cause is trimmed, and inner runs of blanks, line breaks and the wide space U+3000 become
  // one space, so the entry stays on one line.
  f.causes = {"  first\r\n  cause \t",
              "second\xe3\x80\x80"
              "cause"};
  EXPECT_EQ(describe_http_error(f),
            "timeout=true connect=true body=false decode=false source=first cause <- second cause");
  HttpFailure ten;
  ten.body = true;
  // Ten causes go in and c0 to c7 come out: the chain is cut after eight.
  for (int i = 0; i < 10; ++i) ten.causes.push_back("c" + std::to_string(i));
  EXPECT_EQ(describe_http_error(ten),
            "timeout=false connect=false body=true decode=false source=c0 <- c1 <- c2 <- c3 <- c4 "
            "<- c5 <- c6 <- c7");
}

TEST(DownloadMetric, LineFields) {
  // The fourth argument is the position reached and the fifth is where this run began. 100 - 300
  // is reported as 0 instead of wrapping around.
  EXPECT_EQ(format_download_metric("m.zip", 206, "done", 100, 300, 1000, 5, 0, 9),
            "METRIC m.zip http=206 outcome=done run_bytes=0 base_bytes=300 total_bytes=1000 "
            "ttfb_ms=5 stream_ms=0 total_ms=9 net_MBps=0.00");
  // 10485760 bytes in 2000 ms is 5.00 with a MB of 1048576 bytes. The speed uses the stream time;
  // the total of 2100 ms would give 4.76.
  EXPECT_EQ(format_download_metric("m.zip", 200, "done", 10485760, 0, 10485760, 1, 2000, 2100),
            "METRIC m.zip http=200 outcome=done run_bytes=10485760 base_bytes=0 "
            "total_bytes=10485760 ttfb_ms=1 stream_ms=2000 total_ms=2100 net_MBps=5.00");
  TempDir dir;
  write_download_metric("x", 200, "canceled", 1, 0, 2, 3, 4, 5);
  EXPECT_TRUE(test::has_line(dir.download_log(), {"METRIC x http=200 outcome=canceled run_bytes=1"}));
}

TEST(Decimal, ShortestWithoutExponent) {
  EXPECT_EQ(format_decimal(0), "0");
  EXPECT_EQ(format_decimal(5), "5");
  EXPECT_EQ(format_decimal(1.5), "1.5");
  EXPECT_EQ(format_decimal(1.0 / 1048576.0), "0.00000095367431640625");
  EXPECT_EQ(format_decimal(1e21), "1000000000000000000000");
  // 1.25 is exact in binary, so this is a true tie, and it goes to the even digit 2.
  EXPECT_EQ(format_fixed(1.25, 1), "1.2");
  EXPECT_EQ(format_fixed(2.0 / 3.0, 2), "0.67");
}

}  // namespace
}  // namespace qel
