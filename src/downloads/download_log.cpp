#include "downloads/download_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/log.hpp"
#include "platform/utf8.hpp"

namespace qel {

void download_log(const std::string& message) { write_log_line("download.log", message); }

namespace {

// Every run of white space becomes one blank; both ends trimmed.
std::string squash_space(const std::string& text) {
  std::string out;
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = unicode_space_length(text, i)) {
      pending = true;
      i += n;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::string describe_http_error(const HttpFailure& failure) {
  std::string source;
  const std::size_t n = std::min<std::size_t>(failure.causes.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) source += " <- ";
    source += squash_space(failure.causes[i]);
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("timeout=") + b(failure.timeout) + " connect=" + b(failure.connect) + " body=" + b(failure.body) +
         " decode=" + b(failure.decode) + " source=" + source;
}

std::string format_decimal(double value) {
  if (!std::isfinite(value)) return "0";
  std::array<char, 512> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  return std::string(buf.data(), res.ptr);
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  std::array<char, 512> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return "0";
  return std::string(buf.data(), res.ptr);
}

std::string format_download_metric(const std::string& name, std::uint16_t http, const std::string& outcome,
                                   std::uint64_t received, std::uint64_t base, std::uint64_t total,
                                   std::uint64_t ttfb_ms, std::uint64_t stream_ms, std::uint64_t total_ms) {
  const std::uint64_t run_bytes = received > base ? received - base : 0;
  const double mbps =
      stream_ms ? static_cast<double>(run_bytes) / 1048576.0 / (static_cast<double>(stream_ms) / 1000.0) : 0.0;
  return "METRIC " + name + " http=" + std::to_string(http) + " outcome=" + outcome +
         " run_bytes=" + std::to_string(run_bytes) + " base_bytes=" + std::to_string(base) +
         " total_bytes=" + std::to_string(total) + " ttfb_ms=" + std::to_string(ttfb_ms) +
         " stream_ms=" + std::to_string(stream_ms) + " total_ms=" + std::to_string(total_ms) +
         " net_MBps=" + format_fixed(mbps, 2);
}

void write_download_metric(const std::string& name, std::uint16_t http, const std::string& outcome,
                           std::uint64_t received, std::uint64_t base, std::uint64_t total, std::uint64_t ttfb_ms,
                           std::uint64_t stream_ms, std::uint64_t total_ms) {
  download_log(format_download_metric(name, http, outcome, received, base, total, ttfb_ms, stream_ms, total_ms));
}

}  // namespace qel
