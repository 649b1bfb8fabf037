/*
 * Digests files, moves them into place with short retries, and turns errors and figures into log
 * text. sha256_file opens the file through its folder, checks what kind it is and passes the
 * handle to digest_stream with a byte limit. replace_file_blocking rests on rename_with_retry,
 * which asks is_transient_move_error whether another attempt makes sense; the move and the sleep
 * are passed in, so a caller can substitute either. The functions keep no state between calls, and
 * write_download_metric is the one that writes to the log.
 */
#include "downloads/support.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/file_helpers.hpp"
#include "downloads/download_log.hpp"
#include "platform/file_info.hpp"
#include "platform/utf8_path.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/os_error.hpp"
#include "platform/read_some.hpp"

namespace qel {
namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& ec) { return platform::os_error_text(ec); }

// The fold is spelled out for ASCII, so the process locale has no influence. Lengths are compared
// first, which means an empty digest equals only another empty one.
bool digest_text_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

namespace {

// Feeds the file from its current offset to `digest`, at most `limit` bytes; the count read.
Result<std::uint64_t> digest_stream(const platform::FileHandle& file, Sha256& digest, std::uint64_t limit) {
  constexpr std::size_t kBuffer = 1 << 20;
  std::vector<char> buffer(kBuffer);
  std::uint64_t total = 0;
  while (total < limit) {
    // The last request is cut to what the limit leaves: with full reads, a limit of 2500000 is
    // read as 1048576, 1048576 and 402848 bytes. A short read just takes another round.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, limit - total));
    std::error_code ec;
    const std::size_t n = platform::read_some(file, buffer.data(), want, ec);
    if (ec) return fail(platform::os_error_text(ec));
    // The file ended before the limit. That is not an error here; the caller sees it from the
    // count.
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), n));
    total += n;
  }
  return total;
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) {
  // Reached from its folder without following a link, and only a regular file is read: a
  // FIFO or a device (an endless /dev/zero) would keep the call, and its thread, forever.
  std::error_code ec;
  // A bare file name has no parent path, so the current folder is opened for it.
  const auto folder = platform::FolderHandle::open(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return fail(platform::os_error_text(ec));
  platform::FileHandle file = folder.open_file(utf8_text(path.filename()), platform::FileAccess::Read, ec);
  // This code from open_file is reported as "not a regular file" rather than as a system error
  // text.
  if (ec == std::errc::invalid_argument) return fail(std::string(kNotRegularFileText));
  if (ec) return fail(platform::os_error_text(ec));
  // Files the kernel makes up (/proc/self/pagemap) claim a size that is not their length.
  const bool pseudo = platform::on_pseudo_file_system(file, ec);
  if (ec) return fail(platform::os_error_text(ec));
  if (pseudo) return fail(std::string(kNotRegularFileText));
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail(platform::os_error_text(ec));
  Sha256 digest;
  // One byte beyond the stated size is allowed so that growth shows. With a size of 10 the limit
  // is 11: an unchanged file yields 10, a longer one 11, a truncated one fewer, and any count but
  // 10 is refused.
  auto read = digest_stream(file, digest, st.size + 1);
  if (!read) return read.take_error();
  if (*read != st.size) return fail(std::string(kSizeMismatchText));
  return digest.hex_digest();
}

std::error_code system_move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  platform::rename_replace(from, to, ec);
  return ec;
}

bool is_transient_move_error(const std::error_code& ec) {
  // Codes from other categories are never retried. For these two, default_error_condition turns a
  // platform code into the portable condition that the comparisons below use.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  const auto cond = ec.default_error_condition();
  return cond == std::errc::permission_denied || cond == std::errc::operation_not_permitted ||
         cond == std::errc::device_or_resource_busy || cond == std::errc::text_file_busy ||
         cond == std::errc::resource_unavailable_try_again || cond == std::errc::no_lock_available;
}

std::error_code rename_with_retry(const fs::path& from, const fs::path& to, const MoveFn& move,
                                  const SleepFn& sleep) {
  static constexpr std::array<int, 4> kWaitsMs{80, 160, 320, 640};
  // The loop has no bound of its own; the check on attempt ends it and also keeps the index into
  // kWaitsMs in range. Attempts 0 to 3 can be followed by a wait, attempt 4 returns its error, so
  // a move that keeps failing sleeps 1200 ms in all on the calling thread.
  for (std::size_t attempt = 0;; ++attempt) {
    std::error_code ec = move(from, to);
    if (!ec) return ec;
    if (!is_transient_move_error(ec) || attempt >= kWaitsMs.size()) return ec;
    const std::chrono::milliseconds wait(kWaitsMs[attempt]);
    if (sleep) sleep(wait);
    else std::this_thread::sleep_for(wait);
  }
}

Status replace_file_blocking(const fs::path& from, const fs::path& to, const MoveFn& move,
                             const SleepFn& sleep) {
  std::error_code ec = rename_with_retry(from, to, move, sleep);
  if (ec) return fail(os_error_text(ec));
  return {};
}

std::optional<std::uint64_t> disk_free_bytes(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return platform::disk_free_bytes(fs::u8path(path));
}

namespace {

// Every run of white space becomes one blank; both ends trimmed.
std::string squash_space(const std::string& text) {
  std::string out;
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // unicode_space_length gives the byte length of the white space at i, or 0 when there is none,
    // so multi-byte blanks are skipped whole.
    if (std::size_t n = unicode_space_length(text, i)) {
      pending = true;
      i += n;
      continue;
    }
    // The blank is written only once a visible character follows, and not at the start, which
    // trims both ends: "  a \n b " becomes "a b".
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string describe_http_error(const HttpFailure& failure) {
  std::string source;
  // Causes run from the direct one outwards, so the cap of eight drops the most distant. Squashing
  // each keeps line breaks out of what is meant to be a single log line.
  const std::size_t n = std::min<std::size_t>(failure.causes.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) source += " <- ";
    source += squash_space(failure.causes[i]);
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("timeout=") + b(failure.timeout) + " connect=" + b(failure.connect) +
         " body=" + b(failure.body) + " decode=" + b(failure.decode) + " source=" + source;
}

std::string format_decimal(double value) {
  if (!std::isfinite(value)) return "0";
  // 512 characters hold any finite double in fixed notation: the largest has 309 digits before the
  // point, and the tiniest need a little over 320 after it. 1e21 comes out as 1 followed by 21
  // zeros.
  std::array<char, 512> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  return std::string(buf.data(), res.ptr);
}

std::string format_fixed(double value, int decimals) {
  // Unlike format_decimal, a non-finite value still gets its decimals: with 2 it prints "0.00".
  // The plain "0" below is for a result that does not fit the buffer.
  if (!std::isfinite(value)) value = 0;
  std::array<char, 512> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return "0";
  return std::string(buf.data(), res.ptr);
}

std::string format_download_metric(const std::string& name, std::uint16_t http,
                                   const std::string& outcome, std::uint64_t received,
                                   std::uint64_t base, std::uint64_t total, std::uint64_t ttfb_ms,
                                   std::uint64_t stream_ms, std::uint64_t total_ms) {
  // base is what was there before this run, so only the difference counts towards speed. The test
  // avoids an unsigned wrap when received is below base.
  const std::uint64_t run_bytes = received > base ? received - base : 0;
  // The unit is 1048576 bytes per second, and a stream time of 0 gives 0.00 instead of a division
  // by zero. With received 11534336, base 1048576 and 4000 ms, run_bytes is 10485760 and the line
  // ends in net_MBps=2.50.
  const double mbps = stream_ms ? static_cast<double>(run_bytes) / 1048576.0 /
                                      (static_cast<double>(stream_ms) / 1000.0)
                                : 0.0;
  return "METRIC " + name + " http=" + std::to_string(http) + " outcome=" + outcome +
         " run_bytes=" + std::to_string(run_bytes) + " base_bytes=" + std::to_string(base) +
         " total_bytes=" + std::to_string(total) + " ttfb_ms=" + std::to_string(ttfb_ms) +
         " stream_ms=" + std::to_string(stream_ms) + " total_ms=" + std::to_string(total_ms) +
         " net_MBps=" + format_fixed(mbps, 2);
}

void write_download_metric(const std::string& name, std::uint16_t http, const std::string& outcome,
                           std::uint64_t received, std::uint64_t base, std::uint64_t total,
                           std::uint64_t ttfb_ms, std::uint64_t stream_ms, std::uint64_t total_ms) {
  download_log(format_download_metric(name, http, outcome, received, base, total, ttfb_ms,
                                      stream_ms, total_ms));
}

}  // namespace qel
