#include "downloads/engine.hpp"

#include <chrono>
#include <cmath>

#include "core/ascii.hpp"
#include "core/trusted_url.hpp"
#include "downloads/download_log.hpp"
#include "downloads/file_digest.hpp"
#include "downloads/part_meta.hpp"
#include "platform/file_info.hpp"
#include "platform/utf8_path.hpp"
#include "platform/fs_private.hpp"
#include "platform/os_error.hpp"
#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "core/ascii.hpp"

namespace qel {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTotalTimeout = std::chrono::seconds(7200);
constexpr auto kReadTimeout = std::chrono::seconds(300);
constexpr auto kProgressEvery = std::chrono::milliseconds(300);
constexpr double kMiB = 1048576.0;
// The disk starts writing the part every this many bytes while the body still arrives, so
// the flush before the final move waits only for the last few.
constexpr std::uint64_t kWritebackEvery = 8u << 20;

const char* const kBusyPart = "文件正被其他下载任务占用，请关闭其他下载站后重试";
const char* const kCancelled = "已取消";

std::uint64_t ms_since(Clock::time_point from) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Header values are used only when every byte is a tab or visible ASCII.
std::optional<std::string> visible_header(const HttpResponseHead& head, std::string_view name) {
  auto v = head.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return v;
}

// HEAD line values: "none" when absent, some(...) around a number or a quoted text.
std::string head_number(std::optional<std::uint64_t> v) { return v ? "some(" + std::to_string(*v) + ")" : "none"; }
std::string head_text(const std::optional<std::string>& v) {
  if (!v) return "none";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "some(\"";
  for (unsigned char c : *v) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 32 || c > 126) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\")";
}

// Optional "+", then one or more decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

HttpFailure failure_of(const HttpError& e) {
  HttpFailure f;
  f.timeout = e.is_timeout();
  f.connect = e.is_connect();
  f.body = e.is_body();
  f.decode = e.is_decode();
  f.causes = e.causes;
  return f;
}

std::optional<std::uint64_t> file_length(const platform::FileHandle& f, std::error_code& ec) {
  const platform::FileStatus st = platform::status_of_handle(f, ec);
  if (ec) return std::nullopt;
  return st.size;
}

// Cuts the part file back to nothing; the error's text when that fails.
std::optional<std::string> emptied(const platform::FileHandle& f) {
  std::error_code ec;
  platform::resize_file(f, 0, ec);
  if (ec) return platform::os_error_text(ec);
  return std::nullopt;
}

nlohmann::json failure_object(const std::string& sentence) {
  return nlohmann::json{{"ok", false}, {"error", sentence}};
}

// The state of one run, shared by both halves. Every file of the run is reached by its
// name from the folder the lock opened, never through a link.
struct Run {
  const DownloadInputs& in;
  const DownloadEnv& env;
  std::string expected;  // trimmed expectSha256, "" when none
  const platform::FolderHandle& folder;
  std::string part_name;
  platform::FileHandle part;
  std::uint64_t resume_offset = 0;
  Clock::time_point started_at{};
  std::uint64_t ttfb_ms = 0;
  std::uint16_t status = 0;
  std::string request_id = "unavailable";
  std::uint64_t total = 0;
  std::uint64_t range_total = 0;
  bool resuming = false;
  std::uint64_t base = 0;
  std::uint64_t received = 0;
  Clock::time_point stream_started_at{};

  bool cancelled() const { return is_download_cancelled(*in.guard); }
  std::uint64_t task() const { return in.guard->task(); }
  std::string dest_text() const { return lossy_utf8(utf8_text(in.dest)); }

  void progress(std::uint64_t got, std::uint64_t whole, std::uint64_t from, double speed, const char* phase) const {
    if (!env.events) return;
    nlohmann::json p = nlohmann::json::object();
    p["dest"] = dest_text();
    p["filename"] = in.name;
    p["phase"] = phase;
    p["received"] = got;
    p["resumeFrom"] = from;
    p["speedBps"] = std::isfinite(speed) ? nlohmann::json(speed) : nlohmann::json(nullptr);
    p["total"] = whole;
    p["url"] = in.url;
    try {
      env.events->emit(event::kDlProgress, p);
    } catch (...) {
      // A failed event never changes the outcome.
    }
  }

  void metric(const char* outcome, std::uint64_t got, std::uint64_t from, std::uint64_t whole,
              std::uint64_t stream_ms) const {
    write_download_metric(in.name, status, outcome, got, from, whole, ttfb_ms, stream_ms, ms_since(started_at));
  }
  void stream_metric(const char* outcome) const { metric(outcome, received, base, total, ms_since(stream_started_at)); }

  void remove_part() const {
    std::error_code ec;
    folder.remove_file(part_name, ec);
  }
  void remove_meta() const {
    std::error_code ec;
    folder.remove_file(part_name + ".meta", ec);
  }

  // A second handle on the part, as the digest reads it while `part` stays open.
  Result<std::string> part_digest() const {
    std::error_code ec;
    const platform::FileHandle reader = folder.open_file(part_name, platform::FileAccess::Read, ec);
    if (ec) return fail(platform::os_error_text(ec));
    return sha256_file(reader);
  }

  // The part is synced to disk, then moved over the target with retries.
  std::error_code move_into_place() const {
    std::error_code ec;
    platform::flush_to_disk(part, ec);
    if (ec) return ec;
    const MoveFn inside_folder = [this](const fs::path&, const fs::path&) {
      std::error_code moved;
      folder.rename(part_name, in.file_name, moved);
      return moved;
    };
    return rename_with_retry(fs::u8path(in.part_path), in.dest, env.move ? env.move : inside_folder, env.sleep);
  }

  // The page's answer for a file now in place. A verified file also carries its digest
  // with the size and last-write time it has now (as list_local_mods reports them), so the
  // page can remember the digest instead of reading the whole file again.
  nlohmann::json done_result(const std::optional<std::string>& digest) const {
    nlohmann::json out = nlohmann::json{{"ok", true}, {"path", dest_text()}};
    if (!digest) return out;
    std::error_code ec;
    const platform::FileStatus st = platform::status_of_handle(part, ec);
    if (ec || !st.is_regular) return out;
    out["mtime"] = st.modified_ns > 0 ? static_cast<std::uint64_t>(st.modified_ns / 1000000) : 0;
    out["sha256"] = *digest;
    out["size"] = st.size;
    return out;
  }

  DownloadOutcome rename_failed(const std::error_code& ec) const {
    const std::string error_text = platform::os_error_text(ec);
    download_log("FAIL " + in.name + " 原因: 落盘替换失败（" + error_text + "），保留旧文件和断点");
    return nlohmann::json{{"ok", false}, {"error", io_error_text(ec, error_text)}, {"discardPart", false}};
  }

  DownloadOutcome finish_416(std::uint64_t server_size, std::uint64_t part_length);
  DownloadOutcome stream(HttpExchange& exchange);
};

DownloadOutcome Run::finish_416(std::uint64_t server_size, std::uint64_t part_length) {
  std::optional<std::string> digest;
  if (server_size != 0 && part_length == server_size && expected.size() == 64) {
    auto computed = part_digest();
    if (computed.ok() && digest_text_equal(*computed, expected)) digest = *computed;
  }
  const bool verified = digest.has_value();
  if (cancelled()) return fail(kCancelled);
  if (!verified) {
    remove_part();
    download_log("FAIL " + in.name + " 原因: 断点已失效（HTTP 416；服务器 " + std::to_string(server_size) +
                 " 字节 / 本地断点 " + std::to_string(part_length) + " 字节），已清理");
    metric("stale_part", part_length, 0, server_size, 0);
    return failure_object("断点已失效（服务器文件可能已更新），已清理，请重新下载");
  }
  if (const std::error_code moved = move_into_place()) {
    auto out = rename_failed(moved);
    metric("rename_error", part_length, 0, server_size, 0);
    return out;
  }
  remove_meta();
  download_log("OK " + in.name + " 断点已完整（416 / " + std::to_string(part_length) + " 字节，哈希通过）直接落盘");
  metric("done_416", part_length, 0, server_size, 0);
  progress(part_length, server_size, 0, 0, "done");
  return done_result(digest);
}

DownloadOutcome Run::stream(HttpExchange& exchange) {
  std::string& phase = *in.phase;
  base = resuming ? resume_offset : 0;
  progress(base, total, base, 0, "downloading");
  download_log("START " + in.name + " http=" + std::to_string(status) +
               " total=" + format_decimal(static_cast<double>(total) / kMiB) +
               "MB resumeFrom=" + format_decimal(static_cast<double>(base) / kMiB) + "MB");
  write_part_meta(folder, part_name, expected, total);
  phase = "open-part";
  if (!resuming) {
    if (auto err = emptied(part)) return fail("无法重置下载文件：" + *err);
  }
  std::error_code open_err;
  platform::FileHandle writer = platform::duplicate_handle(part, open_err);
  if (open_err) return fail("无法写入文件：" + platform::os_error_text(open_err));
  platform::seek_to(writer, base, open_err);
  if (open_err) return fail("无法定位下载断点：" + platform::os_error_text(open_err));

  // The digest grows with the part, the bytes it already holds first, then each piece as it is
  // written: the file is never read a second time. A prefix that cannot be read is reported
  // where the digest is needed.
  std::optional<Sha256> digest;
  std::optional<std::string> digest_error;
  if (expected.size() == 64) {
    digest.emplace();
    if (base != 0) {
      if (Status read = sha256_update_from_file(*digest, part, base); !read) digest_error = read.error();
    }
  }

  phase = "stream";
  stream_started_at = Clock::now();
  Clock::time_point last_chunk_at = stream_started_at;
  Clock::time_point last_event_at = stream_started_at;
  received = base;
  std::uint64_t event_received = base;
  std::uint64_t writeback_from = base;
  for (;;) {
    auto piece = exchange.next_chunk();
    if (cancelled() || (!piece.ok() && piece.error().is_cancelled())) {
      // Writes are synchronous, so nothing is pending; the piece in hand is not written.
      download_log("CANCEL " + in.name + "（用户取消，已保留断点可续传）");
      stream_metric("canceled");
      return nlohmann::json{{"ok", false}, {"error", kCancelled}, {"discardPart", false}};
    }
    if (!piece.ok()) {
      download_log("NETWORK " + in.file_name + " task=" + std::to_string(task()) +
                   " phase=stream received=" + std::to_string(received) + " total=" + std::to_string(total) +
                   " idle_ms=" + std::to_string(ms_since(last_chunk_at)) + " request_id=" + request_id + " " +
                   describe_http_error(failure_of(piece.error())));
      return fail("下载中断：网络响应流中断，已保留进度，可重试续传");
    }
    if (piece->empty()) break;
    last_chunk_at = Clock::now();
    std::error_code ec;
    platform::write_all(writer, *piece, ec);
    if (ec) return fail("临时文件写入失败：" + platform::os_error_text(ec));
    if (digest && !digest_error) digest->update(*piece);
    received += piece->size();
    if (received - writeback_from >= kWritebackEvery) {
      platform::start_writeback(writer, writeback_from, received - writeback_from);
      writeback_from = received;
    }
    const auto now = Clock::now();
    if (now - last_event_at >= kProgressEvery) {
      const double d = std::chrono::duration<double>(now - last_event_at).count();
      const double delta = received > event_received ? static_cast<double>(received - event_received) : 0.0;
      const double speed = d > 0 ? delta / d : 0.0;
      event_received = received;
      last_event_at = now;
      progress(received, total, base, speed, "downloading");
    }
  }

  phase = "flush";
  writer.reset();
  if (cancelled()) return fail(kCancelled);
  std::error_code length_err;
  auto length = file_length(part, length_err);
  if (!length) return fail("无法读取下载临时文件：" + platform::os_error_text(length_err));
  const std::uint64_t n = *length;
  if (n != received || (total != 0 && n > total)) {
    remove_part();
    remove_meta();
    return fail("下载临时文件长度异常（接收" + std::to_string(received) + "，落盘" + std::to_string(n) + "，预期" +
                std::to_string(total) + "），已清理异常断点，请重新下载；旧文件未替换");
  }
  const std::uint64_t expected_size = range_total != 0 ? range_total : total;
  if (n < expected_size) {
    download_log("FAIL " + in.name + " 原因: 下载中断（已接收 " + std::to_string(received) + "/" +
                 std::to_string(expected_size) + " 字节，保留进度可续传）");
    if (range_total != 0) stream_metric("short_read");
    return failure_object("下载中断：已接收 " + std::to_string(received) + "/" + std::to_string(expected_size) +
                          " 字节（已保留进度，重试可续传）");
  }

  phase = "hash";
  std::optional<std::string> verified;
  if (digest) {
    if (digest_error) {
      download_log("FAIL " + in.name + " 哈希计算失败（" + *digest_error +
                   "），保留断点供排查；part=" + describe_file_state(fs::u8path(in.part_path)).dump());
      stream_metric("hash_error");
      return failure_object("文件校验失败，请检查文件读取权限后重试");
    }
    const std::string computed = digest->hex_digest();
    if (!digest_text_equal(computed, expected)) {
      remove_part();  // the record stays; the next run starts afresh and rewrites it
      download_log("FAIL " + in.name + " 原因: 哈希校验不通过（清单 " + expected + " / 实得 " + computed +
                   "），已清理损坏断点");
      stream_metric("hash_mismatch");
      return failure_object("文件校验未通过（内容与服务器清单不一致），已清理损坏的断点，请重新下载");
    }
    verified = computed;
  }
  if (cancelled()) return fail(kCancelled);

  phase = "replace";
  if (const std::error_code moved = move_into_place()) {
    auto out = rename_failed(moved);
    stream_metric("rename_error");
    return out;
  }
  remove_meta();
  const double secs = std::chrono::duration<double>(Clock::now() - started_at).count();
  const double mb = static_cast<double>(total != 0 ? total : received) / kMiB;
  const double avg = secs > 0 ? mb / secs : 0.0;
  download_log("OK " + in.name + " " + format_fixed(mb, 1) + "MB 用时" + format_fixed(secs, 0) + "s 均速" +
               format_fixed(avg, 1) + "MB/s");
  stream_metric("done");
  progress(received, total, base, 0, "done");
  return done_result(verified);
}

}  // namespace

Result<std::uint64_t> check_resume_response(std::uint16_t status, const std::optional<std::string>& content_range,
                                            std::optional<std::uint64_t> content_length, std::uint64_t resume_offset) {
  if (status == 206) {
    const Error mismatch{"服务器续传范围与本地断点不一致，已保留断点，请稍后重试"};
    if (!content_range || content_range->rfind("bytes ", 0) != 0) return mismatch;
    const std::string rest = content_range->substr(6);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return mismatch;
    const std::string range = rest.substr(0, slash);
    const auto dash = range.find('-');
    if (dash == std::string::npos) return mismatch;
    const auto first = parse_u64(std::string_view(range).substr(0, dash));
    const auto last = parse_u64(std::string_view(range).substr(dash + 1));
    const auto size = parse_u64(std::string_view(rest).substr(slash + 1));
    if (!first || !last || !size) return mismatch;
    if (*first != resume_offset || *first > *last || *last >= *size || *last + 1 != *size) {
      return mismatch;
    }
    if (content_length && *content_length != *last - *first + 1) return mismatch;
    return *size;
  }
  if (status == 200) return content_length.value_or(0);
  return Error{"下载响应异常（HTTP " + std::to_string(status) + "），未修改断点"};
}

std::uint64_t range_size_416(const std::optional<std::string>& content_range) {
  if (!content_range) return 0;
  const auto slash = content_range->rfind('/');
  std::string tail = slash == std::string::npos ? *content_range : content_range->substr(slash + 1);
  tail = trim_unicode_space(tail);
  return parse_u64(tail).value_or(0);
}

std::string http_status_sentence(int status) {
  switch (status) {
    case 401: return "登录已过期，请重新登录";
    case 403: return "今日下载流量已用完";
    case 404: return "文件不存在（服务器上未找到）";
    case 409: return "服务器运行版本与下载源尚未同步，已停止重复下载，请等待管理员完成模组更新";
    case 429: return "请求过于频繁，请稍后再试";
    default: break;
  }
  if (status >= 500 && status <= 599) return "服务器繁忙（HTTP " + std::to_string(status) + "），请稍后重试";
  return "HTTP " + std::to_string(status);
}

std::optional<std::string> disk_space_shortfall(std::uint64_t total, std::uint64_t free) {
  // floor(total * 1.05) + 200 MiB, saturating.
  constexpr std::uint64_t kReserve = 209715200;
  const std::uint64_t hundreds = total / 100;
  const std::uint64_t rest = (total % 100) * 105 / 100 + kReserve;
  const std::uint64_t need = hundreds > (UINT64_MAX - rest) / 105 ? UINT64_MAX : hundreds * 105 + rest;
  if (free >= need) return std::nullopt;
  return "磁盘空间不足：需要约 " + format_fixed(static_cast<double>(need) / 1073741824.0, 1) + " GB，目标盘剩余 " +
         format_fixed(static_cast<double>(free) / 1073741824.0, 1) + " GB";
}

DownloadOutcome run_download(const DownloadInputs& in, const DownloadEnv& env) {
  Run run{in, env, trim_unicode_space(in.expect_sha256.value_or("")), in.guard->folder(), in.file_name + ".part"};
  std::string& phase = *in.phase;

  // A link planted in place of the target, the part or its record is refused before anything
  // is written; the opens below never follow one either, should it appear later.
  std::error_code ec;
  for (const std::string& name : {in.file_name, run.part_name, run.part_name + ".meta"}) {
    if (run.folder.kind(name, ec) == platform::NodeKind::Symlink) return fail(kLinkRefusedText);
  }

  // Opening the part: created when missing, never truncated here.
  const bool existed = run.folder.kind(run.part_name, ec) != platform::NodeKind::Missing && !ec;
  run.part = run.folder.open_file(run.part_name, platform::FileAccess::ReadWrite, ec);
  if (!run.part) {
    const std::error_code open_ec = ec;
    if (platform::is_link_refusal(open_ec)) return fail(kLinkRefusedText);
    const auto cond = open_ec.default_error_condition();
    if (cond == std::errc::text_file_busy || cond == std::errc::device_or_resource_busy) {
      return fail(kBusyPart);
    }
    return fail("无法写入文件：" + platform::os_error_text(open_ec));
  }

  if (existed) {
    std::error_code length_err;
    const std::uint64_t length = file_length(run.part, length_err).value_or(0);
    if (part_meta_matches(run.folder, run.part_name, length, run.expected)) {
      run.resume_offset = length;
    } else {
      if (auto err = emptied(run.part)) return fail("无法重置异常断点：" + *err);
      run.remove_meta();
      download_log("INFO " + in.name + " 断点身份不符（远端可能已更新或为旧断点），或断点长度异常，已重置后重下");
    }
  }

  const std::string token = env.auth_token ? env.auth_token() : std::string();
  HttpClientConfig config = env.client_base;
  config.total_timeout = kTotalTimeout;
  config.read_timeout = kReadTimeout;
  config.redirects = RedirectRule::with(trusted_redirect_policy);
  config.decompress = false;
  auto client = HttpClient::create(std::move(config));
  if (!client) return client.take_error();
  run.started_at = Clock::now();

  HttpRequest request;
  request.url = in.url;
  request.headers.push_back({"Accept-Encoding", "identity"});
  if (!token.empty() && is_trusted_site_url(in.url)) {
    request.headers.push_back({"Cookie", "auth_token=" + token});
  }
  if (run.resume_offset != 0) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(run.resume_offset) + "-"});
  }
  download_log("REQ " + in.name + " resumeFrom=" + format_decimal(static_cast<double>(run.resume_offset) / kMiB) +
               "MB");
  phase = "request";

  if (run.cancelled()) return fail(kCancelled);
  auto opened = (*client)->open(request, [&run] { return run.cancelled(); });
  if (run.cancelled() || (!opened.ok() && opened.error().is_cancelled())) return fail(kCancelled);
  if (!opened.ok()) {
    download_log("NETWORK " + in.file_name + " task=" + std::to_string(run.task()) + " phase=request " +
                 describe_http_error(failure_of(opened.error())));
    return fail("连接失败：网络连接中断或超时，已保留下载进度");
  }
  std::unique_ptr<HttpExchange> exchange = std::move(opened.value());
  const HttpResponseHead& head = exchange->head();
  run.ttfb_ms = ms_since(run.started_at);
  run.status = static_cast<std::uint16_t>(head.status);

  if (auto id = visible_header(head, "x-qel-request-id"); id && is_lower_hex_text(*id, 16)) run.request_id = *id;
  download_log("SERVER " + in.file_name + " task=" + std::to_string(run.task()) + " request_id=" + run.request_id);
  const auto content_range = visible_header(head, "content-range");
  download_log(
      "HEAD " + in.file_name + " task=" + std::to_string(run.task()) + " http=" + std::to_string(head.status) +
      " resume_bytes=" + std::to_string(run.resume_offset) + " content_length=" + head_number(head.content_length) +
      " content_range=" + head_text(content_range) + " content_type=" + head_text(head.header("content-type")) +
      " content_encoding=" + head_text(head.header("content-encoding")) + " ttfb_ms=" + std::to_string(run.ttfb_ms));

  if (head.status == 416) {
    exchange.reset();  // no body is read on this road
    std::error_code length_err;
    const std::uint64_t part_length = file_length(run.part, length_err).value_or(0);
    return run.finish_416(range_size_416(content_range), part_length);
  }
  if (head.status >= 400) {
    const std::string sentence = http_status_sentence(head.status);
    download_log("FAIL " + in.name + " 原因: " + sentence + "（HTTP " + std::to_string(head.status) + "）");
    return failure_object(sentence);
  }
  auto total = check_resume_response(run.status, content_range, head.content_length, run.resume_offset);
  if (!total) return total.take_error();
  run.total = *total;
  run.range_total = run.status == 206 ? run.total : 0;
  run.resuming = run.status == 206 && run.resume_offset != 0;

  if (run.resuming) {
    const auto recorded = read_part_meta_size(run.folder, run.part_name);
    if (recorded && *recorded != 0 && *recorded != run.total) {
      if (auto err = emptied(run.part)) return fail("无法重置异常断点：" + *err);
      run.remove_meta();
      return fail("断点记录与服务器文件长度不一致，已重置断点，请重新下载");
    }
  }
  if (run.total != 0) {
    if (auto free = in.download_dir.empty() ? std::nullopt : platform::disk_free_bytes(in.download_dir)) {
      if (auto sentence = disk_space_shortfall(run.total, *free)) {
        download_log("FAIL " + in.name + " 原因: " + *sentence);
        return failure_object(*sentence);
      }
    }
  }
  return run.stream(*exchange);
}

DownloadOutcome dl_file(const DlFileArgs& args, DlSessions& sessions, const DownloadEnv& env) {
  const bool http = args.url.compare(0, 7, "http://") == 0 || args.url.compare(0, 8, "https://") == 0;
  if (!http || args.name.empty()) return failure_object("参数无效");
  // A digest that cannot be checked is refused: a download is never called verified
  // unverified. Only a missing or empty value means "no check"; blanks alone are no digest.
  if (args.expect_sha256 && !args.expect_sha256->empty() && !is_hex_digest(trim_unicode_space(*args.expect_sha256))) {
    return failure_object("参数无效");
  }
  fs::path folder;
  if (args.dir && !args.dir->empty()) folder = fs::u8path(*args.dir);
  else if (env.downloads_dir) folder = *env.downloads_dir;
  const auto file_name = download_file_name(args.name);
  if (!file_name) return failure_object("文件名无效");
  const fs::path target = folder / fs::u8path(*file_name);
  const std::string part_path = utf8_text(target) + ".part";
  std::string download_key = args.url + "|" + *file_name;
  DlSessions::Request request{utf8_text(folder), args.name,
                              ascii_lower_case(trim_unicode_space(args.expect_sha256.value_or("")))};

  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("无法创建下载目录：" + platform::os_error_text(ec));
  }
  auto guard = acquire_download_lock(sessions, download_key, target);
  if (!guard) {
    // The very same download already runs here (the pages loaded again meanwhile): this call
    // answers its result instead of starting a second one or refusing. One asked for another
    // folder or digest is refused: the running one's result would not answer it.
    if (auto running = sessions.running_result(download_key, request)) {
      download_log("JOIN " + *file_name + " 同一下载仍在进行，等待其结果");
      return running->get();
    }
    download_log("BUSY " + *file_name + " " + guard.error());
    return guard.take_error();
  }
  std::promise<DownloadOutcome> ending;
  sessions.publish_result(download_key, std::move(request), ending.get_future().share());
  const auto begin = Clock::now();
  std::string phase = "prepare";
  const std::string expected_text = args.expect_sha256 ? *args.expect_sha256 : "none";
  download_log("BEGIN " + *file_name + " task=" + std::to_string(guard->task()) + " dest=" + utf8_text(target) +
               " expected_sha256=" + expected_text + " old=" + describe_file_state(target).dump());

  DownloadInputs inputs{part_path,      args.expect_sha256, args.name, args.url, &phase,
                        &guard.value(), *file_name,         target,    folder};
  DownloadOutcome outcome = fail("下载任务异常结束");
  try {
    outcome = run_download(inputs, env);
  } catch (const std::exception& e) {
    outcome = fail(std::string("下载任务异常结束：") + e.what());
  }
  if (!outcome.ok()) {
    download_log("FAIL " + *file_name + " task=" + std::to_string(guard->task()) + " phase=" + phase +
                 " elapsed_ms=" + std::to_string(ms_since(begin)) + " error=" + outcome.error() + " part=" +
                 describe_file_state(fs::u8path(part_path)).dump() + " target=" + describe_file_state(target).dump());
  }
  sessions.retire_result(download_key);
  ending.set_value(outcome);
  guard->release();
  return outcome;
}

nlohmann::json dl_cancel(DlSessions& sessions, const std::string& url, const std::string& name) {
  return nlohmann::json{{"cancelled", sessions.cancel(url + "|" + name) ? 1 : 0}};
}

}  // namespace qel
