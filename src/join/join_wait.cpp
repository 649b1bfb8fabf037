#include "join/join_wait.hpp"

#include "join/join_record.hpp"
#include "join/launcher_start.hpp"

namespace qel::join {

using nlohmann::json;

namespace {

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

void collect(JoinShared& joins, JoinState& state) {
  if (joins.env().collect_rotated) joins.env().collect_rotated(state);
}

std::uint64_t now_s(JoinShared& joins) { return joins.env().now_s ? joins.env().now_s() : unix_time_s(); }

json message_state(const char* message, const char* state) { return json{{"message", message}, {"state", state}}; }

// Under the join state lock: takes the join out, stops its channel, marks its request file
// cancelled, gives the rotated key a last look and records the ending.
void end_cancelled(JoinShared& joins, std::optional<JoinState>& state) {
  JoinState taken = std::move(*state);
  state.reset();
  taken.loopback.reset();
  taken.request["cancelled"] = true;
  (void)write_join_request(taken.game_root, taken.request);
  collect(joins, taken);
  // The record says "cancelled" unless it belongs to another join or that join already ended.
  joins.record().cancel_join_record(taken.request_id);
}

}  // namespace

bool same_json_value(const json& a, const json& b) {
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a.is_number() && b.is_number() && a_int != b_int) return false;
  return a == b;
}

Result<json> join_status(JoinShared& joins, std::string_view request_id) {
  Result<json> outcome = fail(kNoSuchJoinText);
  joins.with_state([&](std::optional<JoinState>& state) {
    if (!state || state->request_id != request_id) return;
    const std::uint64_t now = now_s(joins);
    if (now >= state->deadline) {
      state->request["cancelled"] = true;
      if (auto written = write_join_request(state->game_root, state->request); !written) {
        outcome = fail(written.error());
      } else {
        outcome = message_state(kExpiredMessage, "expired");
      }
      return;
    }
    collect(joins, *state);
    json status = read_join_status_file(state->game_root);
    const char* mode = state->loopback                                           ? "saved"
                       : member_or_null(state->request, "gameLoginOnly") == true ? "game_only"
                                                                                 : "game_current";
    if (status.is_null()) status = json::object();
    if (status.is_object()) status["authenticationMode"] = mode;
    const json at = member_or_null(status, "at");
    const bool current = status.is_object() && member_or_null(status, "id") == json(std::string(request_id)) &&
                         is_non_negative_integer(at) && status_is_fresh(at.get<std::uint64_t>(), now);
    if (current) {
      if (member_or_null(status, "state") == "connected") {
        const json mission = member_or_null(status, "mission");
        const bool target =
            same_json_value(member_or_null(status, "observedHost"), member_or_null(state->request, "host")) &&
            same_json_value(member_or_null(status, "observedPort"), member_or_null(state->request, "port")) &&
            mission.is_string() && !mission.get<std::string>().empty();
        if (!target) {
          outcome = message_state(kJoiningMessage, "joining");
          return;
        }
      }
      if (!state->warning.empty()) status["warning"] = state->warning;
      outcome = std::move(status);
      return;
    }
    // The game that launcher was to open never comes; its log says why.
    if (state->launcher_exited && state->launcher_exited->load()) {
      outcome = message_state(kLauncherExitedText.data(), "error");
      return;
    }
    auto running = joins.env().game_process_running ? joins.env().game_process_running() : Result<bool>(false);
    outcome = running && running.value() ? message_state(kWaitingGameMessage, "waiting_game")
                                         : message_state(kWaitingMessage, "waiting");
  });
  record_join_status(joins, request_id,
                     outcome ? outcome.value() : json{{"message", outcome.error()}, {"state", "error"}});
  return outcome;
}

void join_finish(JoinShared& joins) {
  joins.with_state([&](std::optional<JoinState>& state) {
    if (!state) return;
    JoinState taken = std::move(*state);
    state.reset();
    collect(joins, taken);
    taken.request["finished"] = true;
    (void)write_join_request(taken.game_root, taken.request);
    // Dropping `taken` here ends its loopback channel.
  });
}

void cancel_join(JoinShared& joins) {
  joins.with_state([&](std::optional<JoinState>& state) {
    if (state) end_cancelled(joins, state);
  });
}

json join_cancel(JoinShared& joins, GameDirectoryService& cancel) {
  bool dispatched = false;
  joins.with_state([&](std::optional<JoinState>& state) {
    if (!state) return;
    const json status = read_join_status_file(state->game_root);
    dispatched = member_or_null(status, "dispatched") == true;
  });
  cancel.cancel_own_directory_probe();
  return json{{"dispatched", dispatched}, {"message", dispatched ? kCancelDispatchedMessage : kCancelMessage}};
}

void join_wait_expiry(JoinShared& joins, const std::string& request_id) {
  const JoinEnv& env = joins.env();
  while (true) {
    env.sleep(std::chrono::seconds(1));
    const bool watching = joins.with_state([&](std::optional<JoinState>& state) {
      if (!state || state->request_id != request_id) return false;
      collect(joins, *state);
      if (now_s(joins) < state->deadline) return true;
      record_join_status(joins, request_id, message_state(kExpiredRecordMessage, "expired"));
      // Ended under the same lock hold, so a join set up in between is never the one ended.
      end_cancelled(joins, state);
      return false;
    });
    if (!watching) return;
  }
}

void start_join_wait_expiry(const std::shared_ptr<JoinShared>& joins, const std::string& request_id) {
  const JoinEnv& env = joins->env();
  if (!env.spawn || !env.sleep) return;
  env.spawn([joins, request_id] { join_wait_expiry(*joins, request_id); });
}

}  // namespace qel::join
