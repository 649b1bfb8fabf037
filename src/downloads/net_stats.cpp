#include "downloads/net_stats.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/host.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8_path.hpp"
#include "platform/windows_commands.hpp"

namespace qel {
namespace {

// Invalid UTF-8 becomes U+FFFD; only the ASCII digits matter afterwards, so a byte-wise
// pass that treats every non-digit as a separator gives the same numbers.
std::vector<std::uint64_t> numbers_in(std::string_view line) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] < '0' || line[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::uint64_t v = 0;
    bool fits = true;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') {
      auto d = static_cast<std::uint64_t>(line[j] - '0');
      if (v > (UINT64_MAX - d) / 10) fits = false;
      if (fits) v = v * 10 + d;
      ++j;
    }
    if (fits) out.push_back(v);
    i = j;
  }
  return out;
}

}  // namespace

NetCounters parse_counter_text(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    auto nums = numbers_in(line);
    if (nums.size() >= 2) return {nums[0], nums[1]};
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::optional<NetCounters> sum_proc_net_dev(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  NetCounters total;
  bool any = false;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name.empty() || name == "lo") {
      if (!name.empty()) any = true;
      continue;
    }
    std::istringstream fields(line.substr(colon + 1));
    std::vector<std::uint64_t> v;
    std::uint64_t x;
    while (fields >> x) v.push_back(x);
    if (v.size() < 9) continue;
    total.received += v[0];
    total.sent += v[8];
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

std::optional<std::string> netstat_counter_text(const std::filesystem::path& netstat) {
  platform::ChildOptions options;
  options.argv = {utf8_text(netstat), "-e"};
  auto ran = platform::run_child(options);
  if (!ran || ran->timed_out || ran->status_unknown) return std::nullopt;
  return std::move(ran->out);
}

namespace {

std::optional<std::string> proc_net_dev_counter_text() {
  std::ifstream f("/proc/net/dev");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto sums = sum_proc_net_dev(ss.str());
  if (!sums) return std::nullopt;
  return "Bytes " + std::to_string(sums->received) + " " + std::to_string(sums->sent) + "\n";
}

}  // namespace

std::optional<std::string> read_counter_text() {
  if (!platform::kOnWindows) return proc_net_dev_counter_text();
  const auto system = platform::system_programs_dir();
  if (!system) return std::nullopt;
  return netstat_counter_text(std::filesystem::u8path(platform::windows_path_join(*system, "netstat.exe")));
}

double unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since).count();
  if (ticks < 0) return 0;
  return static_cast<double>(ticks / 10000000) + static_cast<double>(ticks % 10000000) / 1e7;
}

nlohmann::json NetStatsState::record(NetCounters now, double t) {
  double down = 0, up = 0;
  std::lock_guard lock(mutex_);
  if (previous_) {
    double dt = t - previous_->t;
    if (dt > 0) {
      auto d_rx = now.received > previous_->counters.received ? now.received - previous_->counters.received : 0;
      auto d_tx = now.sent > previous_->counters.sent ? now.sent - previous_->counters.sent : 0;
      down = static_cast<double>(d_rx) * 8.0 / dt / 1000000.0;
      up = static_cast<double>(d_tx) * 8.0 / dt / 1000000.0;
    }
  }
  previous_ = Sample{now, t};
  return {{"down", down}, {"up", up}, {"total", down + up}, {"t", t}};
}

nlohmann::json net_stats(NetStatsState& state, const std::function<std::optional<std::string>()>& source,
                         const std::function<double()>& clock) {
  auto text = source();
  if (!text) return {{"down", 0}, {"up", 0}, {"total", 0}, {"t", 0}};
  NetCounters counters = parse_counter_text(*text);
  return state.record(counters, clock());
}

}  // namespace qel
