#pragma once
// net_stats: the machine's total received and sent byte counters, sampled twice, turned into
// throughput in megabits per second. On Windows the counters come from `netstat -e`; on Linux
// from /proc/net/dev, handed to the counter-text reader as one "Bytes <received> <sent>" line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel {

struct NetCounters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// The first line with at least two numbers (maximal runs of ASCII digits that fit in 64 bits)
// gives received and sent; none gives 0 and 0. The text is decoded as UTF-8 with
// replacement, split at line feeds (one CR before each dropped).
NetCounters parse_counter_text(std::string_view output);

// Sums the receive and transmit byte columns of /proc/net/dev text over every interface
// except loopback; nothing when the text has no interface line.
std::optional<NetCounters> sum_proc_net_dev(std::string_view text);

// The previous sample, shared by every call (one per process in the app).
class NetStatsState {
 public:
  struct Sample {
    NetCounters counters;
    double t = 0;
  };
  // Computes the answer against the previous sample and stores the new one.
  nlohmann::json record(NetCounters now, double t);

 private:
  std::mutex mutex_;
  std::optional<Sample> previous_;
};

// What `netstat -e` prints (run without a console window, its exit status not looked at), or
// nothing when it cannot be started or waited for.
std::optional<std::string> netstat_counter_text(const std::filesystem::path& netstat);

// The counter text of this machine, or nothing when it cannot be read: netstat.exe of the
// system folder on Windows, /proc/net/dev on Linux.
std::optional<std::string> read_counter_text();

// Seconds since the Unix epoch, in 100-nanosecond steps (0 before 1970).
double unix_seconds_now();

// `net_stats`: {down, up, total, t}; all four the integer 0 when the counters cannot be read
// (the previous sample then stays).
nlohmann::json net_stats(NetStatsState& state,
                         const std::function<std::optional<std::string>()>& source = read_counter_text,
                         const std::function<double()>& clock = unix_seconds_now);

}  // namespace qel
