#include "diagnostics/log_sources.hpp"

#include <algorithm>

#include "core/file_helpers.hpp"
#include "core/redact.hpp"
#include "game_directory/run_evidence.hpp"
#include "platform/capped_read.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/json_read.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kLogHeadBytes = 4096;
constexpr std::string_view kStartMarker = "Log started - v ";
constexpr std::string_view kDateSeparator = " - ";
constexpr std::int64_t kBeforeStartSeconds = 2;
constexpr std::int64_t kAfterNowSeconds = 5;
constexpr std::string_view kConfirmedMessage = "已确认运行中游戏的用户目录。";
constexpr std::string_view kUnconfirmedMessage =
    "未确认本次游戏日志。请选择实际用户目录；历史或待核对记录不会标为本次日志，也可仅导出下载站与进服记录。";

// Whole seconds since 1970, rounded down; nothing before 1970.
std::optional<std::int64_t> unix_seconds(std::int64_t ns) {
  if (ns < 0) return std::nullopt;
  return ns / 1'000'000'000;
}

std::string start_line_of(std::string_view head) {
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t lf = head.find('\n', start);
    std::string_view line = head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
    if (line.find(kStartMarker) != std::string_view::npos) return std::string(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return {};
}

std::string version_of(std::string_view line) {
  const auto at = line.find(kStartMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + kStartMarker.size());
  rest = rest.substr(0, rest.find(kStartMarker));
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t space = unicode_space_length(rest, i);
    if (space == 0) break;
    i += space;
  }
  std::size_t end = i;
  while (end < rest.size() && unicode_space_length(rest, end) == 0) ++end;
  return std::string(rest.substr(i, end - i));
}

std::string date_of(std::string_view line) {
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = line.find(kDateSeparator, start);
    std::string_view piece = line.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (piece.size() >= 10 && piece[4] == '-' && piece[7] == '-') return std::string(piece);
    if (sep == std::string_view::npos) return {};
    start = sep + kDateSeparator.size();
  }
}

bool is_historical(const std::string& date, const std::string& local_now) {
  if (date.empty()) return false;
  if (date.size() < 7 || (static_cast<unsigned char>(date[7]) & 0xC0) == 0x80) return true;
  return date.compare(0, 7, local_now, 0, 7) < 0;
}

std::optional<std::int64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
  return std::nullopt;
}

const json& member_value(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_regular_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

json log_candidate(const json& element, const SourcesClock& clock) {
  const json& root_value = member_value(element, "root");
  const fs::path root = root_value.is_string() ? fs::u8path(root_value.get<std::string>()) : fs::path();
  fs::path folder = root;
  if (!is_regular_following_links(root / "beamng.log") && is_regular_following_links(root / "logs" / "beamng.log"))
    folder = root / "logs";
  const std::string folder_text = lossy_utf8(utf8_text(folder));

  json log = json::object();
  json header_json = nullptr;
  std::string date;
  std::optional<std::int64_t> modified;
  auto opened = read_log_file_checked(folder, "beamng.log");
  if (!opened) {
    log["error"] = opened.error();
  } else {
    std::error_code ec;
    const auto st = platform::status_of_handle(opened.value(), ec);
    if (ec) {
      log["modifiedAt"] = nullptr;
      log["bytes"] = nullptr;
      log["error"] = platform::os_error_text(ec);
    } else {
      modified = unix_seconds(st.modified_ns);
      log["modifiedAt"] = modified ? json(*modified) : json(nullptr);
      log["bytes"] = st.size;
      log["error"] = nullptr;
    }
    std::error_code read_ec;
    auto head = platform::read_at(opened.value(), 0, kLogHeadBytes, read_ec);
    const std::string line = start_line_of(lossy_utf8(head ? *head : std::string()));
    date = date_of(line);
    log["header"] = trim_unicode_space(redact_secrets(line));
    log["version"] = version_of(line);
    log["date"] = date;
    header_json = log["header"];
  }

  const std::string local_now = clock.local_now();
  bool verified = member_value(element, "runtimeVerified") == true && member_value(log, "error").is_null() &&
                  date.size() >= 10 && local_now.size() >= 10 && date.compare(0, 10, local_now, 0, 10) == 0;
  if (verified) {
    const auto started = non_negative(member_value(element, "runStartedAt"));
    verified = modified && started && *modified + kBeforeStartSeconds >= *started &&
               *modified <= clock.now_s() + kAfterNowSeconds;
  }
  return json{{"id", sha256_hex(folder_text + "|" + header_json.dump())},
              {"root", folder_text},
              {"source", member_value(element, "source")},
              {"runtimeVerified", verified},
              {"historical", is_historical(date, local_now)},
              {"log", std::move(log)}};
}

}  // namespace

Result<platform::FileHandle> read_log_file_checked(const fs::path& dir, std::string_view name,
                                                   const std::function<void()>& after_resolve) {
  if (name.find_first_of("/\\:") != std::string_view::npos) return fail(std::string(kLogNameInvalidText));
  std::error_code ec;
  // Resolved the way the opened file's own path is spelled below (on Windows: junctions
  // followed, names in the disk's letter case), so that the two compare.
  const fs::path folder = platform::resolved_path(dir, ec);
  if (ec) return fail(platform::os_error_text(ec));
  if (after_resolve) after_resolve();
  auto opened_folder = platform::FolderHandle::open(folder, ec);
  if (ec) return fail(platform::os_error_text(ec));
  auto file = opened_folder.open_file(name, platform::FileAccess::Read, ec);
  if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::is_a_directory ||
      (ec == std::errc::invalid_argument && platform::is_single_name(name)))
    return fail(std::string(kLogNotPlainText));
  if (ec) return fail(platform::os_error_text(ec));
  const auto st = platform::status_of_handle(file, ec);
  if (ec) return fail(platform::os_error_text(ec));
  if (!st.is_regular || st.link_count != 1) return fail(std::string(kLogNotPlainText));
  const auto final_path = platform::final_path_of_handle(file);
  if (!final_path) return fail(std::string(kLogPathUncheckedText));
  if (final_path->parent_path() != folder) return fail(std::string(kLogLeftFolderText));
  return file;
}

SourcesClock system_sources_clock() {
  return {[] { return static_cast<std::int64_t>(unix_time_ms() / 1000); }, [] { return local_timestamp(); }};
}

json find_game_log_candidates(const json& report, const SourcesClock& clock) {
  json candidates = json::array();
  const json& list = member_value(report, "candidates");
  if (list.is_array())
    for (std::size_t i = 0; i < list.size() && i < kMaxLogCandidates; ++i)
      candidates.push_back(log_candidate(list[i], clock));
  json preferred = nullptr;
  std::size_t verified = 0;
  for (const auto& c : candidates)
    if (c["runtimeVerified"] == true) ++verified, preferred = c["id"];
  if (verified != 1) preferred = nullptr;
  const bool confirmed = preferred.is_string();
  return json{{"candidates", std::move(candidates)},
              {"preferredId", preferred},
              {"reason", member_value(report, "reason")},
              {"running", member_value(report, "running")},
              {"message", confirmed ? kConfirmedMessage : kUnconfirmedMessage}};
}

GameFolderServices system_game_folder_services() {
  return {[] { return game_directory::detect_game_environment(); },
          [](const game_directory::GameEnvironment& env, const json& cfg) {
            return game_directory::collect_user_folder_candidates(env, cfg);
          },
          [](const fs::path& folder, const game_directory::GameProcess& process) {
            return game_directory::scan_probe_directories(folder, process);
          }};
}

json game_folder_report(const json& cfg, const GameFolderServices& services) {
  auto env = services.detect();
  if (!env) return json{{"candidates", json::array()}, {"reason", env.error()}};
  const auto scan = services.collect(env.value(), cfg);
  const auto& processes = env->processes;
  const bool certain_single = !env->process_scan_failed && processes.size() == 1;
  json candidates = json::array();
  for (const auto& c : scan.candidates) {
    candidates.push_back({{"root", lossy_utf8(utf8_text(c.path))},
                          {"source", c.label},
                          {"runtimeVerified", certain_single && services.scan(c.path, processes.front())},
                          {"runStartedAt", processes.empty() ? json(nullptr) : json(processes.front().started)}});
  }
  return json{{"candidates", std::move(candidates)}, {"reason", scan.message}, {"running", scan.game_running}};
}

json list_diagnostic_sources(const json& cfg, const GameFolderServices& services, const SourcesClock& clock) {
  return find_game_log_candidates(game_folder_report(cfg, services), clock);
}

}  // namespace qel
