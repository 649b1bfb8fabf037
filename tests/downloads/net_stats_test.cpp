#include "downloads/net_stats.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

TEST(NetCounterText, FirstLineWithTwoNumbers) {
  struct Case {
    std::string text;
    std::uint64_t received, sent;
  } cases[] = {
      {"Interface Statistics\r\n\r\n                           Received            Sent\r\n\r\n"
       "Bytes                    123456            7890\r\nUnicast packets 5 6\r\n",
       123456, 7890},
      {"接口统计\n\n                           已接收            已发送\n字节    123456   7890\n", 123456, 7890},
      {"\xff\xfe bytes 11 22\n", 11, 22},
      {"Bytes 1234567890123456789012345 42 43\n", 42, 43},  // a run too long for 64 bits is skipped
      {"Bytes 18446744073709551615 1\n", 18446744073709551615ull, 1},
      {"Bytes 18446744073709551616 1 2\n", 1, 2},
      {"only 1 number\nBytes 5-6\n", 5, 6},
      {"no numbers here\n", 0, 0},
      {"", 0, 0},
      {"a 1\rb 2\n", 1, 2},  // a lone CR is not a line break
  };
  for (const auto& c : cases) {
    auto got = parse_counter_text(c.text);
    EXPECT_EQ(got.received, c.received) << c.text;
    EXPECT_EQ(got.sent, c.sent) << c.text;
  }
}

TEST(NetCounterText, ProcNetDevSumsEveryInterfaceButLoopback) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 9999999     100    0    0    0     0          0         0  9999999     100    0    0    0     0       0          0\n"
      "  eth0: 1000        10    0    0    0     0          0         0     200       2    0    0    0     0       0          0\n"
      " wlan0:   34         1    0    0    0     0          0         0       6       1    0    0    0     0       0          0\n";
  auto sums = sum_proc_net_dev(text);
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->received, 1034u);
  EXPECT_EQ(sums->sent, 206u);
  EXPECT_FALSE(sum_proc_net_dev("garbage\n"));
}

// This machine's counters: on Linux /proc/net/dev as one byte-count line; on Windows what
// the system folder's netstat prints (Wine's own under Wine), never /proc/net/dev. Either way
// the text holds the received and sent bytes as the first line with two numbers, which are
// the counters read from it.
TEST(NetCounterText, ThisMachinesCounters) {
  auto live = read_counter_text();
  ASSERT_TRUE(live);
  // netstat begins with its heading; the /proc/net/dev reading with its one line.
  EXPECT_EQ(live->rfind("Bytes ", 0) == 0, !platform::kOnWindows) << *live;
  std::smatch line;
  ASSERT_TRUE(std::regex_search(*live, line, std::regex(R"((?:^|\n)[^0-9\n]*([0-9]+)[^0-9\n]+([0-9]+))")))
      << "no byte counters in: " << *live;
  const NetCounters read = parse_counter_text(*live);
  EXPECT_EQ(std::to_string(read.received), line[1].str()) << *live;
  EXPECT_EQ(std::to_string(read.sent), line[2].str()) << *live;
}

// netstat -e as a Chinese system prints it (code page 936), played by a stand-in that answers
// only to exactly that argument.
TEST(NetCounterText, NetstatIsRunWithDashE) {
  testing::TempDir dir;
  const fs::path netstat = dir / ("netstat" + std::string(platform::executable_suffix()));
  fs::copy_file(fs::path(QEL_BINARY_DIR) / "tests" / "fakes" /
                    ("qel_fake_system_tool" + std::string(platform::executable_suffix())),
                netstat);
  auto text = netstat_counter_text(netstat);
  ASSERT_TRUE(text);
  auto counters = parse_counter_text(*text);
  EXPECT_EQ(counters.received, 123456u) << *text;
  EXPECT_EQ(counters.sent, 7890u);

  NetStatsState state;
  double now = 1700000000.0;
  auto first = net_stats(
      state, [&] { return netstat_counter_text(netstat); }, [&] { return now; });
  EXPECT_EQ(first["t"], now);
  now += 1;
  // The same counters a second later: no traffic, and floating-point zeros, not the integer
  // zeros of a netstat that could not run.
  auto second = net_stats(
      state, [&] { return netstat_counter_text(netstat); }, [&] { return now; });
  EXPECT_EQ(second.dump(), R"({"down":0.0,"t":1700000001.0,"total":0.0,"up":0.0})");

  EXPECT_FALSE(netstat_counter_text(dir / "missing" / "netstat.exe"));
}

TEST(NetStats, ThroughputAgainstThePreviousSample) {
  NetStatsState state;
  std::optional<std::string> text = "Bytes 1000 500\n";
  double now = 1700000000.25;
  auto source = [&] { return text; };
  auto clock = [&] { return now; };

  auto first = net_stats(state, source, clock);
  EXPECT_EQ(first, (nlohmann::json{{"down", 0.0}, {"up", 0.0}, {"total", 0.0}, {"t", now}}));
  EXPECT_TRUE(first["down"].is_number_float());

  now += 2;
  text = "Bytes 2501000 750\n";
  auto second = net_stats(state, source, clock);
  EXPECT_DOUBLE_EQ(second["down"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(second["up"].get<double>(), 0.001);
  EXPECT_DOUBLE_EQ(second["total"].get<double>(), 10.001);

  // netstat cannot run: integer zeros, the previous sample stays.
  auto broken = net_stats(
      state, [] { return std::optional<std::string>(); }, clock);
  EXPECT_EQ(broken.dump(), R"({"down":0,"t":0,"total":0,"up":0})");

  // Counters that went backwards count as no traffic; the same instant gives zeros.
  now += 1;
  text = "Bytes 100 100\n";
  auto back = net_stats(state, source, clock);
  EXPECT_EQ(back["down"], 0.0);
  EXPECT_EQ(back["up"], 0.0);
  auto same_time = net_stats(
      state, [] { return std::optional<std::string>("Bytes 900 900"); }, clock);
  EXPECT_EQ(same_time["total"], 0.0);

  // No qualifying line: zero counters become the previous sample.
  now += 1;
  net_stats(
      state, [] { return std::optional<std::string>("nothing"); }, clock);
  now += 1;
  text = "Bytes 125000 0\n";
  EXPECT_DOUBLE_EQ(net_stats(state, source, clock)["down"].get<double>(), 1.0);
}

}  // namespace
}  // namespace qel
