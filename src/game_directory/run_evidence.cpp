/*
 * Decides from files in a user folder whether a given running game process uses that folder, and
 * creates the identity file that part of this evidence rests on. The scan first tries the
 * heartbeat, which must carry the identity's id and fit the process's run. If that fails it turns
 * to the game log, whose write time, start line and named folder must all agree with the process.
 * Either route is enough alone. Times are compared in whole Unix seconds with small allowances.
 */
#include "game_directory/run_evidence.hpp"

#include <ctime>
#include <system_error>
#include <vector>

#include "core/private_file.hpp"
#include "core/text_lines.hpp"
#include "game_directory/evidence.hpp"
#include "game_directory/ledger.hpp"
#include "game_directory/paths.hpp"
#include "platform/capped_read.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace {

using json = nlohmann::json;

// Allowance around the process start: for a start at 1000, a file time of 998 still counts and 997
// does not.
constexpr std::int64_t kStartSlackS = 2;
constexpr std::int64_t kFutureSlackS = 5;
// Applies to the time written inside the heartbeat, not to the file's modification time.
constexpr std::int64_t kHeartbeatMaxAgeS = 20;
constexpr std::size_t kStartLineSearch = 12;

// A file of the identity pair, looked at without following a link: nothing when absent,
// else its JSON value (nothing inside when it is not readable JSON).
using Presence = std::optional<std::optional<json>>;

// Keeps three cases apart: absent, present without usable JSON, and present with a value. Anything
// that is not a plain file with a single name is an error.
Result<Presence> look_at(const path& p) {
  std::error_code ec;
  switch (platform::node_kind_nofollow(p, ec)) {
    case platform::NodeKind::Missing:
      if (ec) return fail("无法确认目录身份文件归属，未覆盖原文件");
      return Presence{};
    case platform::NodeKind::Regular: break;
    default:  // a folder, a link, a FIFO or a device
      return fail("目录身份文件不是普通文件，未覆盖原文件");
  }
  // The path may have changed since the kind check, so the open must neither follow a link nor
  // hang on a FIFO, and the checks are repeated on the handle.
  platform::FileHandle file = platform::open_nofollow_nonblocking(p, ec);
  if (ec) return fail("无法读取目录身份文件");
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail("无法核对探针文件身份");
  if (st.link_count != 1 || st.is_symlink) return fail("探针路径出现链接，已停止清理");
  if (!st.is_regular) return fail("目录身份文件不是普通文件，未覆盖原文件");
  auto bytes = platform::read_whole_capped(file, st.size, kBoundedJsonCap, ec);
  // Reported as present but without a value, so the caller refuses the file instead of taking it
  // for absent and creating one.
  if (!bytes) return Presence{std::optional<json>{}};
  return Presence{read_json_value(*bytes)};
}

// A floating 1.0, the text "1" and true are all refused.
bool is_integer_one(const json& v) {
  return (v.is_number_unsigned() || v.is_number_integer()) && v.get<std::int64_t>() == 1;
}

// A non-negative integer as written, else 0.
std::int64_t non_negative_or_zero(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  }
  // Negative, fractional and non-numeric values read as 0, which the heartbeat checks then treat
  // as a very old time.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return 0;
}

// A time of -1500000000 ns gives -2, where plain division would give -1.
std::optional<std::int64_t> modified_s(const path& p) {
  std::error_code ec;
  const auto st = platform::status_of_path(p, ec);
  if (ec) return std::nullopt;
  // Whole seconds, rounded down also before 1970.
  return st.modified_ns >= 0 ? st.modified_ns / 1000000000 : -((-st.modified_ns + 999999999) / 1000000000);
}

bool within(std::int64_t t, std::int64_t low, std::int64_t high) { return t >= low && t <= high; }

bool heartbeat_evidence(const path& folder, const GameProcess& process, std::int64_t now) {
  const path settings = folder / "settings";
  const std::int64_t started = static_cast<std::int64_t>(process.started);
  const auto marker = platform::read_capped_file(settings / kOwnerMarkerName, 128);
  if (!marker || *marker != kOwnerMarkerBytes) return false;
  const auto beat_time = modified_s(settings / kHeartbeatName);
  // A heartbeat file last written before this run began says nothing about this process.
  if (!beat_time || !within(*beat_time, started - kStartSlackS, now + kFutureSlackS)) return false;
  const auto identity = read_bounded_json(settings / kIdentityName);
  const auto beat = read_bounded_json(settings / kHeartbeatName);
  if (!identity || !beat || !identity->is_object() || !beat->is_object()) return false;
  const auto id = identity->find("id");
  if (id == identity->end() || !id->is_string() || !is_probe_token(id->get<std::string>())) return false;
  const auto beat_id = beat->find("id");
  // Equal ids tie the heartbeat to this folder's identity file; one copied from another folder
  // fails here.
  if (beat_id == beat->end() || !beat_id->is_string() || *beat_id != *id) return false;
  const auto schema = beat->find("schema");
  if (schema == beat->end() || !is_integer_one(*schema)) return false;
  const std::int64_t at = non_negative_or_zero(*beat, "at");
  if (at > now + kFutureSlackS) return false;
  // A time slightly ahead counts as age 0. With now at 1000, values from 980 to 1005 pass, while
  // 979 and 1006 fail.
  if ((at > now ? 0 : now - at) > kHeartbeatMaxAgeS) return false;
  // Refuses a heartbeat begun under an earlier run; a missing startedAt reads as 0 and fails for
  // any real start time.
  return non_negative_or_zero(*beat, "startedAt") + kStartSlackS >= started;
}

// The tokens are views into the line and must not outlive it. Runs of spaces produce no empty
// tokens.
std::vector<std::string_view> white_space_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0, start = 0;
  while (i < line.size()) {
    if (const std::size_t n = unicode_space_length(line, i)) {
      if (i > start) tokens.push_back(line.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) tokens.push_back(line.substr(start, i - start));
  return tokens;
}

// Does no bounds check, so callers test the token's size first. On failure `out` keeps the digits
// read so far.
bool digits_at(std::string_view t, std::size_t at, std::size_t n, int& out) {
  out = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
    out = out * 10 + (t[k] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and the day within it 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes the table.
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

// Gives nothing both for a file that cannot be read and for one that is not JSON.
std::optional<json> read_bounded_json(const path& p) {
  const auto bytes = platform::read_capped_file(p, kBoundedJsonCap);
  if (!bytes) return std::nullopt;
  return read_json_value(*bytes);
}

// Both files are judged before anything is written. A valid existing identity is kept, so the
// folder's id stays the same across calls, and files that are not recognised are left alone with
// an error.
Status write_directory_identity(const path& settings_dir) {
  const path identity_path = settings_dir / kIdentityName;
  const path heartbeat_path = settings_dir / kHeartbeatName;
  auto identity = look_at(identity_path);
  if (!identity) return identity.take_error();
  auto heartbeat = look_at(heartbeat_path);
  if (!heartbeat) return heartbeat.take_error();

  if (identity->has_value()) {
    const auto& value = **identity;
    if (!value) return fail("目录身份文件内容无效，未覆盖原文件");
    const auto id = value->is_object() ? value->find("id") : value->end();
    const bool ours = value->is_object() && value->contains("schema") && is_integer_one(value->at("schema")) &&
                      id != value->end() && id->is_string() && is_probe_token(id->get<std::string>());
    if (!ours) return fail("目录身份文件不属于当前辅助组件，未覆盖原文件");
  }
  if (heartbeat->has_value()) {
    const auto& beat = **heartbeat;
    if (!beat) return fail("目录心跳文件内容无效，未覆盖原文件");
    // A heartbeat without an identity file is refused too. The presence tests come before at(),
    // which throws on a missing key.
    const bool belongs = identity->has_value() && beat->is_object() && beat->contains("id") &&
                         beat->at("id") == (**identity)->at("id") && beat->contains("schema") &&
                         is_integer_one(beat->at("schema"));
    if (!belongs) return fail("目录心跳文件归属不明，未覆盖原文件");
    return {};
  }
  if (identity->has_value()) return {};

  // Reached only when neither file exists.
  auto id = random_id();
  if (!id) return id.take_error();
  const std::string bytes = json{{"id", *id}, {"schema", 1}}.dump();
  std::error_code ec;
  platform::FileHandle file = platform::create_new_file(identity_path, 0644, ec);
  if (ec) return fail("无法新建目录身份文件，未覆盖已有文件");
  platform::write_all(file, bytes, ec);
  // Skipped after a failed write, so that the flush cannot replace the write's error.
  if (!ec) platform::flush_to_disk(file, ec);
  if (ec) return fail("无法保存目录身份文件");
  return {};
}

// Takes the first date-shaped token, the first time-shaped token after it, and an offset only if
// it follows directly. "2024-05-01 12:00:00 +0200" gives 1714557600, which is 10:00 UTC.
std::optional<std::int64_t> log_start_instant(std::string_view line) {
  const auto tokens = white_space_tokens(line);
  std::size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  auto is_date = [&](std::string_view t) {
    return t.size() == 10 && t[4] == '-' && t[7] == '-' && digits_at(t, 0, 4, y) && digits_at(t, 5, 2, mo) &&
           digits_at(t, 8, 2, d);
  };
  auto is_time = [&](std::string_view t) {
    return t.size() == 8 && t[2] == ':' && t[5] == ':' && digits_at(t, 0, 2, h) && digits_at(t, 3, 2, mi) &&
           digits_at(t, 6, 2, s);
  };
  while (i < tokens.size() && !is_date(tokens[i])) ++i;
  if (i == tokens.size()) return std::nullopt;
  ++i;
  while (i < tokens.size() && !is_time(tokens[i])) ++i;
  if (i == tokens.size()) return std::nullopt;
  // The search matched only the shape. An impossible date such as 2023-02-29 ends the parse; no
  // later token is tried.
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::optional<std::int64_t> offset_s;
  if (i + 1 < tokens.size()) {
    const std::string_view z = tokens[i + 1];
    int zh = 0, zm = 0;
    if (z.size() == 5 && (z[0] == '+' || z[0] == '-') && digits_at(z, 1, 2, zh) && digits_at(z, 3, 2, zm) && zh <= 23 &&
        zm <= 59) {
      // "-0130" becomes -5400. It is subtracted below, since a zone behind UTC reaches the same
      // clock time later.
      offset_s = (z[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(zh * 3600 + zm * 60);
    }
  }
  std::int64_t instant;
  if (offset_s) {
    instant = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
              *offset_s;
  } else {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Without an offset the time is local, and -1 leaves it to mktime to work out whether daylight
    // saving applied.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    instant = static_cast<std::int64_t>(t);
  }
  if (instant < 0) return std::nullopt;
  return instant;
}

bool scan_probe_directories(const path& folder, const GameProcess& process, const UnixClock& clock) {
  if (process.pid == 0) return false;
  // Read once, so the heartbeat and the log are judged against the same moment.
  const std::int64_t now = static_cast<std::int64_t>(clock());
  const std::int64_t started = static_cast<std::int64_t>(process.started);
  if (heartbeat_evidence(folder, process, now)) return true;

  const path log = folder / "beamng.log";
  const auto log_time = modified_s(log);
  // A log untouched since before the process started comes from an earlier run.
  if (!log_time || !within(*log_time, started - kStartSlackS, now + kFutureSlackS)) return false;
  const auto text = read_log_head_and_tail(log);
  if (!text) return false;

  const auto lines = split_lines(*text);
  bool found = false;
  for (std::size_t i = 0; i < lines.size() && i < kStartLineSearch; ++i) {
    if (lines[i].find("Log started - v ") == std::string_view::npos) continue;
    found = true;
    const auto instant = log_start_instant(lines[i]);
    // A start line that is present but unreadable or off by more than 2 s settles the matter; the
    // image path is not tried instead.
    if (!instant) return false;
    const std::int64_t diff = *instant > started ? *instant - started : started - *instant;
    if (diff > kStartSlackS) return false;
    break;
  }
  if (!found) {
    // Without a start line near the top, the log must mention the process's executable. Both sides
    // are normalized alike, so differences in path spelling do not hide a match.
    const std::string image = normalize_path_text(utf8_text(process.image_path));
    if (image.empty() || normalize_path_text(*text).find(image) == std::string::npos) return false;
  }
  // The checks so far tie the log to the process; this last one ties it to the folder.
  return log_names_user_folder(*text, folder);
}

bool scan_probe_directories(const path& folder, const GameProcess& process) {
  return scan_probe_directories(folder, process, unix_time_s);
}

}  // namespace qel::game_directory
