#pragma once
// download.log and the texts of its lines: numbers, HTTP failures, the METRIC line.
#include <cstdint>
#include <string>
#include <vector>

namespace qel {
// One line into download.log; never fails towards the caller.
void download_log(const std::string& message);

// What went wrong with one HTTP transfer, as the HTTP layer classifies it.
struct HttpFailure {
  bool timeout = false;
  bool connect = false;
  bool body = false;
  bool decode = false;
  std::vector<std::string> causes;  // direct cause first
};
// "timeout={} connect={} body={} decode={} source={}"
std::string describe_http_error(const HttpFailure& failure);

// One METRIC line into download.log.
void write_download_metric(const std::string& name, std::uint16_t http, const std::string& outcome,
                           std::uint64_t received, std::uint64_t base, std::uint64_t total, std::uint64_t ttfb_ms,
                           std::uint64_t stream_ms, std::uint64_t total_ms);
std::string format_download_metric(const std::string& name, std::uint16_t http, const std::string& outcome,
                                   std::uint64_t received, std::uint64_t base, std::uint64_t total,
                                   std::uint64_t ttfb_ms, std::uint64_t stream_ms, std::uint64_t total_ms);

// Shortest decimal that reads back as the same double, never with an exponent.
std::string format_decimal(double value);
// Nearest value with a fixed number of decimals.
std::string format_fixed(double value, int decimals);
}  // namespace qel
