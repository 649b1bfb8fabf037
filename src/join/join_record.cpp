#include "join/join_record.hpp"

#include <array>

#include "diagnostics/join_record.hpp"
#include "diagnostics/redact.hpp"

namespace qel::join {

namespace {

using nlohmann::json;

constexpr std::array<const char*, 18> kCopiedMembers = {
    "authenticationMode", "state",         "message",          "failedPhase",        "helperVersion",
    "stage",              "retryCount",    "authRecoveryCount", "resourceRetryCount", "loadingMessage",
    "loadingChangedAt",   "mission",       "observedHost",     "observedPort",       "dispatched",
    "securityPromptSeen", "checked",       "total"};
constexpr std::size_t kTextChars = 600;
constexpr std::size_t kCounterEntries = 12;
constexpr std::size_t kTimingEntries = 20;
constexpr std::size_t kPhaseChars = 40;
constexpr std::size_t kMissingEntries = 200;
constexpr std::size_t kMissingNameChars = 220;
constexpr std::size_t kEventsKept = 48;
constexpr std::uint64_t kSameStateSaveSeconds = 5;

// The first `count` characters (UTF-8 sequences) of the text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, i);
}

std::string trim_white(std::string s) {
  const char* ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

bool is_count(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

json counters(const json& object) {
  json out = json::object();
  std::size_t seen = 0;
  for (auto it = object.begin(); it != object.end() && seen < kCounterEntries; ++it, ++seen)
    if (is_count(it.value())) out[it.key()] = it.value();
  return out;
}

json timings(const json& list) {
  json out = json::array();
  for (std::size_t i = 0; i < list.size() && i < kTimingEntries; ++i) {
    const json& e = list[i];
    const json* phase = e.is_object() && e.contains("phase") && e["phase"].is_string() ? &e["phase"] : nullptr;
    const json* elapsed = e.is_object() && e.contains("elapsedMs") ? &e["elapsedMs"] : nullptr;
    out.push_back({{"elapsedMs", elapsed && is_count(*elapsed) ? *elapsed : json(0)},
                   {"phase", phase ? first_chars(phase->get<std::string>(), kPhaseChars) : std::string()}});
  }
  return out;
}

json missing_names(const json& list) {
  json out = json::array();
  for (std::size_t i = 0; i < list.size() && i < kMissingEntries; ++i) {
    const json& e = list[i];
    if (e.is_object() && e.contains("name") && e["name"].is_string())
      out.push_back(first_chars(e["name"].get<std::string>(), kMissingNameChars));
  }
  return out;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json member_or_null(const json& object, const char* key) {
  const json* v = member(object, key);
  return v ? *v : json(nullptr);
}

bool is_bad_ending(const json& state) {
  return state == "error" || state == "expired" || state == "cancelled" || state == "needs_login";
}

}  // namespace

json join_status_summary(const json& change) {
  json summary = json::object();
  if (!change.is_object()) return summary;
  for (const char* key : kCopiedMembers) {
    const json* v = member(change, key);
    if (!v) continue;
    if (v->is_boolean() || v->is_number()) {
      summary[key] = *v;
    } else if (v->is_string()) {
      // Cut before filtering, so the filter's cost is bounded by the cut.
      summary[key] = trim_white(sanitize_join_log_text(first_chars(v->get<std::string>(), kTextChars)));
    }
  }
  for (const char* key : {"verification", "preparation"})
    if (const json* v = member(change, key); v && v->is_object()) summary[key] = counters(*v);
  if (const json* v = member(change, "timings"); v && v->is_array()) summary["timings"] = timings(*v);
  if (const json* v = member(change, "missing"); v && v->is_array()) summary["missing"] = missing_names(*v);
  return summary;
}

void record_join_status(JoinShared& join, std::string_view request_id, const json& change,
                        const std::optional<std::filesystem::path>& game_root) {
  const JoinEnv& env = join.env();
  std::lock_guard lock(join.record_lock());
  auto loaded = load_join_diagnostic(env.data_dir, *env.account);
  if (!loaded) return;
  json& record = *loaded;
  const json* id = member(record, "id");
  if (!id || !id->is_string() || *id != request_id) return;

  json summary = join_status_summary(change);
  redact_json_strings(summary);

  const json previous = member_or_null(record, "status");
  if (!game_root && summary == previous) return;
  if (is_bad_ending(member_or_null(summary, "state")) && !previous.is_null()) record["previousStatus"] = previous;

  const std::uint64_t now = env.now_s();
  if (game_root) {
    record["gameRoot"] = game_root->string();
  } else if (member_or_null(summary, "state") == member_or_null(previous, "state") &&
             member_or_null(summary, "message") == member_or_null(previous, "message")) {
    // Same state and sentence: only counters or timings moved; saved at most every 5 s.
    const json updated = member_or_null(record, "updatedAt");
    if (is_count(updated)) {
      const std::uint64_t at = updated.get<std::uint64_t>();
      if (at >= now || now - at < kSameStateSaveSeconds) return;
    }
  }

  record["updatedAt"] = now;
  record["state"] = member_or_null(summary, "state");
  for (const char* key : {"verification", "preparation", "missing", "authenticationMode"})
    if (const json* v = member(summary, key); v && !v->is_null()) record[key] = *v;
  const json event = {{"at", now}, {"message", member_or_null(summary, "message")},
                      {"state", member_or_null(summary, "state")}};
  record["status"] = std::move(summary);
  json& events = record["events"];
  if (!events.is_array()) events = json::array();
  if (events.size() >= kEventsKept) events.erase(events.begin());
  events.push_back(event);

  if (auto saved = save_join_diagnostic(env.data_dir, record); !saved)
    env.log_startup("JOIN_DIAG 记录保存失败：" + saved.error());
}

}  // namespace qel::join
