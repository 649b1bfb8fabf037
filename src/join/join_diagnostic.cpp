/*
 * Keeps one JSON record of the latest join on disk and filters the texts that go into it. A join
 * starts by replacing the record; each later status answer is reduced to a snapshot, compared with
 * the stored one and merged if it brings something new. The recorder holds no copy of the record
 * in memory: every merge loads the file, changes it and saves it under one lock. A record counts
 * only for the account whose hashed uid it carries, and a merge also needs the matching request
 * id. Texts are cut to length before they are filtered.
 */
#include "join/join_diagnostic.hpp"

#include <array>

#include "core/file_helpers.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/small_json_file.hpp"
#include "platform/utf8_path.hpp"
#include "platform/utf8.hpp"
#include "core/ascii.hpp"

namespace qel {

namespace {

using nlohmann::json;

// Matched anywhere in a line after A-Z are lower-cased.
constexpr std::array<std::string_view, 16> kExcludedMarkers = {
    "chat",     "password",   "passwd",      "secret", "token",   "authorization", "cookie",       "authkey",
    "auth_key", "public_key", "private_key", "apikey", "api_key", "authendpoint",  "login packet", "key received"};

// An allow-list: another plain member of the answer stays out of the record until it is named
// here.
constexpr std::array<const char*, 18> kCopiedMembers = {"authenticationMode",
                                                        "state",
                                                        "message",
                                                        "failedPhase",
                                                        "helperVersion",
                                                        "stage",
                                                        "retryCount",
                                                        "authRecoveryCount",
                                                        "resourceRetryCount",
                                                        "loadingMessage",
                                                        "loadingChangedAt",
                                                        "mission",
                                                        "observedHost",
                                                        "observedPort",
                                                        "dispatched",
                                                        "securityPromptSeen",
                                                        "checked",
                                                        "total"};
// These caps hold down the size of the record, which save_join_diagnostic refuses as a whole above
// its byte limit.
constexpr std::size_t kTextChars = 600;
constexpr std::size_t kCounterEntries = 12;
constexpr std::size_t kTimingEntries = 20;
constexpr std::size_t kPhaseChars = 40;
constexpr std::size_t kMissingEntries = 200;
constexpr std::size_t kMissingNameChars = 220;
constexpr std::uint64_t kSameStateSaveSeconds = 5;

// The unsigned test comes first because a value such as 18446744073709551615 would turn negative
// when read as int64. Fractions and negative numbers are no counts.
bool is_count(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

json counters(const json& object) {
  json out = json::object();
  // Counts the members looked at, not those kept: if 3 of the first 12 are texts, 9 counters
  // remain. The members come in key order, not in the order they were added.
  std::size_t seen = 0;
  for (auto it = object.begin(); it != object.end() && seen < kCounterEntries; ++it, ++seen)
    if (is_count(it.value())) out[it.key()] = it.value();
  return out;
}

json timings(const json& list) {
  json out = json::array();
  for (std::size_t i = 0; i < list.size() && i < kTimingEntries; ++i) {
    const json& e = list[i];
    // `contains` has to come first, because reading a missing key of a const json object with []
    // is undefined.
    const json* phase = e.is_object() && e.contains("phase") && e["phase"].is_string() ? &e["phase"] : nullptr;
    const json* elapsed = e.is_object() && e.contains("elapsedMs") ? &e["elapsedMs"] : nullptr;
    // An unusable entry still gives a row, with 0 and an empty phase, so the number and order of
    // the timings are kept.
    out.push_back({{"elapsedMs", elapsed && is_count(*elapsed) ? *elapsed : json(0)},
                   {"phase", phase ? first_utf8_chars(phase->get<std::string>(), kPhaseChars) : std::string()}});
  }
  return out;
}

json missing_names(const json& list) {
  json out = json::array();
  // The cap is on entries examined; nameless ones use it up too, and a name at index 200 is not
  // reached.
  for (std::size_t i = 0; i < list.size() && i < kMissingEntries; ++i) {
    const json& e = list[i];
    if (e.is_object() && e.contains("name") && e["name"].is_string())
      out.push_back(first_utf8_chars(e["name"].get<std::string>(), kMissingNameChars));
  }
  return out;
}

// The pointer leads into `object`, so it must not outlive it. A value that is not an object has no
// members.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent becomes null, so two states that both lack a member compare as equal.
json member_or_null(const json& object, const char* key) {
  const json* v = member(object, key);
  return v ? *v : json(nullptr);
}

// "connected" is not among these; they are the endings for which a merge sets the status before
// them aside.
bool is_bad_ending(const json& state) {
  return state == "error" || state == "expired" || state == "cancelled" || state == "needs_login";
}

}  // namespace

Result<std::string> account_storage_key(const AccountState& account) {
  auto current = account.current_account();
  if (!current) return current.take_error();
  return sha256_hex(current->uid);
}

std::optional<nlohmann::json> load_join_diagnostic(const std::filesystem::path& data_dir, const AccountState& account) {
  // The key comes first, so the file is not even read when nobody is signed in.
  auto key = account_storage_key(account);
  if (!key) return std::nullopt;
  auto record = read_small_json_file(data_dir, kJoinDiagnosticFileName);
  if (!record || !record->is_object()) return std::nullopt;
  auto schema = record->find("schema");
  auto owner = record->find("owner");
  // The type test matters: json compares 1.0 and 1 as equal, and only the integer is accepted.
  if (schema == record->end() || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  if (owner == record->end() || !owner->is_string() || *owner != *key) return std::nullopt;
  return record;
}

Status save_join_diagnostic(const std::filesystem::path& data_dir, const nlohmann::json& record) {
  // Invalid UTF-8 is replaced instead of making dump throw, and the limit is measured on the
  // resulting bytes.
  const std::string bytes = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (bytes.size() > kJoinDiagnosticMaxBytes) return fail(std::string(kJoinRecordTooLargeText));
  return write_private_file(data_dir / std::string(kJoinDiagnosticFileName), bytes, data_dir);
}

std::string sanitize_join_log_text(std::string_view text) {
  // The home folder and host name are read once per text, not once per line: a 1 MiB log
  // has tens of thousands of lines, and neither value changes while one log is copied.
  const RedactMachine machine = current_machine();
  return sanitize_join_log_text(text, machine);
}

std::string sanitize_join_log_text(std::string_view text, const RedactMachine& machine) {
  const LineRedactor redactor(machine, kExcludedMarkers);
  std::string out;
  // Redaction rarely lengthens a log by much; growing a megabyte text step by step would
  // copy it several times over.
  out.reserve(text.size() + text.size() / 8 + 64);
  std::size_t start = 0;
  // "a\r\nb" is read as the lines "a" and "b", and a final LF does not produce an extra empty
  // line.
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    // A CR at the very end of the text, with no LF after it, stays part of its line.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!redactor.append(out, line)) out += kExcludedLineText;
    out += '\n';
  }
  return out;
}

json join_status_snapshot(const json& answer) {
  json snapshot = json::object();
  if (!answer.is_object()) return snapshot;
  for (const char* key : kCopiedMembers) {
    const json* v = member(answer, key);
    if (!v) continue;
    // Null, objects and arrays under these names are left out. Texts leave the filter with an
    // added LF, which the trim removes again; line breaks inside them stay.
    if (v->is_boolean() || v->is_number()) {
      snapshot[key] = *v;
    } else if (v->is_string()) {
      // Cut before filtering, so the filter's cost is bounded by the cut.
      snapshot[key] = trim_ascii_space(sanitize_join_log_text(first_utf8_chars(v->get<std::string>(), kTextChars)));
    }
  }
  for (const char* key : {"verification", "preparation"})
    if (const json* v = member(answer, key); v && v->is_object()) snapshot[key] = counters(*v);
  if (const json* v = member(answer, "timings"); v && v->is_array()) snapshot["timings"] = timings(*v);
  if (const json* v = member(answer, "missing"); v && v->is_array()) snapshot["missing"] = missing_names(*v);
  // Phases and missing names were only cut so far, so this last pass is where they get redacted.
  redact_json_strings(snapshot);
  return snapshot;
}

JoinRecordEnv JoinRecordEnv::for_data_dir(std::filesystem::path data_dir, std::shared_ptr<AccountState> account) {
  JoinRecordEnv env;
  env.data_dir = std::move(data_dir);
  env.account = std::move(account);
  // Whole seconds, cut and not rounded: 1999 ms gives 1.
  env.now_s = [] { return unix_time_ms() / 1000; };
  env.local_now = [] { return local_timestamp(); };
  env.log_startup = [](std::string_view line) { write_log_line("startup.log", line); };
  return env;
}

Status JoinRecorder::start_join_record(std::string_view request_id, std::string_view server_id) {
  std::lock_guard lock(join_record_lock_);
  // Asked before anything is written, so a signed-out start leaves the earlier record in place.
  auto owner = account_storage_key(*env_.account);
  if (!owner) return fail(std::string(kJoinRecordSignedOutText));
  const std::uint64_t now = env_.now_s();
  // There is no `status` member yet, so the first merge compares against null and stores no
  // `previousStatus`.
  const json record{{"events", json::array()},
                    {"id", request_id},
                    {"notice", kJoinRecordNotice},
                    {"owner", owner.value()},
                    {"schema", 1},
                    {"serverId", server_id},
                    {"startedAt", now},
                    {"startedLocal", env_.local_now()},
                    {"state", "preparing"},
                    {"updatedAt", now}};
  return save_join_diagnostic(env_.data_dir, record);
}

void JoinRecorder::record_join_status(std::string_view request_id, const json& answer,
                                      const std::optional<std::filesystem::path>& game_root) {
  // merge_locked relies on its caller for this lock. The mutex is not recursive, so
  // cancel_join_record, which already holds it, calls merge_locked directly and not this method.
  std::lock_guard lock(join_record_lock_);
  merge_locked(request_id, answer, game_root);
}

void JoinRecorder::cancel_join_record(std::string_view request_id) {
  std::lock_guard lock(join_record_lock_);
  auto loaded = load_join_diagnostic(env_.data_dir, *env_.account);
  if (!loaded) return;
  const json* id = member(*loaded, "id");
  if (!id || !id->is_string() || *id != request_id) return;
  const json state = member_or_null(*loaded, "state");
  // A late cancel must not replace the real outcome, so a join that connected or already ended
  // keeps its state.
  if (state == "error" || state == "expired" || state == "connected" || state == "cancelled" || state == "needs_login")
    return;
  // This short answer replaces the whole `status`, but "cancelled" is a bad ending, so the merge
  // moves the fuller status into `previousStatus`.
  merge_locked(request_id, json{{"message", kJoinRecordCancelMessage}, {"state", "cancelled"}}, std::nullopt);
}

void JoinRecorder::merge_locked(std::string_view request_id, const json& answer,
                                const std::optional<std::filesystem::path>& game_root) {
  auto loaded = load_join_diagnostic(env_.data_dir, *env_.account);
  // No usable record, or one of another request, ends the merge silently; the caller gets no sign
  // of it.
  if (!loaded) return;
  json& record = *loaded;
  const json* id = member(record, "id");
  if (!id || !id->is_string() || *id != request_id) return;

  json snapshot = join_status_snapshot(answer);
  // A copy, since `status` in the record is overwritten further down.
  const json previous = member_or_null(record, "status");
  if (!game_root && snapshot == previous) return;
  // Keeps what was known just before the failure, because the ending's own answer may carry far
  // less.
  if (is_bad_ending(member_or_null(snapshot, "state")) && !previous.is_null()) record["previousStatus"] = previous;

  const std::uint64_t now = env_.now_s();
  if (game_root) {
    // A given game root skips both the equality test above and the time limit below, so it is
    // saved at once.
    record["gameRoot"] = utf8_text(*game_root);
  } else if (member_or_null(snapshot, "state") == member_or_null(previous, "state") &&
             member_or_null(snapshot, "message") == member_or_null(previous, "message")) {
    // Same state and sentence: only counters or timings moved; saved at most every 5 s.
    const json updated = member_or_null(record, "updatedAt");
    // Without a readable time the snapshot is saved right away.
    if (is_count(updated)) {
      const std::uint64_t at = updated.get<std::uint64_t>();
      // Saved at 100, a merge at 104 is dropped and one at 105 goes through. The first test also
      // covers a clock set back, where the unsigned difference would wrap to a huge number. A
      // dropped snapshot is not kept for later.
      if (at >= now || now - at < kSameStateSaveSeconds) return;
    }
  }

  record["updatedAt"] = now;
  record["state"] = member_or_null(snapshot, "state");
  // A member the snapshot lacks leaves the earlier value standing, so results of an earlier phase
  // survive a short answer.
  for (const char* key : {"verification", "preparation", "missing", "authenticationMode"})
    if (const json* v = member(snapshot, key); v && !v->is_null()) record[key] = *v;
  // Built before the snapshot is moved into the record, after which its members can no longer be
  // read.
  const json event = {
      {"at", now}, {"message", member_or_null(snapshot, "message")}, {"state", member_or_null(snapshot, "state")}};
  record["status"] = std::move(snapshot);
  json& events = record["events"];
  // [] creates a missing member as null, which becomes an empty list here like any other wrong
  // type.
  if (!events.is_array()) events = json::array();
  // With 48 events stored the oldest goes and the new one makes 48 again. A save that only moved
  // counters adds an event too, so neighbours can carry the same state and message.
  if (events.size() >= kJoinRecordEventsKept) events.erase(events.begin());
  events.push_back(event);

  // After a failed save the changes exist nowhere else, and the next merge starts from the file as
  // it was.
  if (auto saved = save_join_diagnostic(env_.data_dir, record); !saved)
    env_.log_startup(std::string(kJoinRecordSaveFailedPrefix) + saved.error());
}

}  // namespace qel
