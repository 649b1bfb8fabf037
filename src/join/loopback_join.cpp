#include "join/loopback_join.hpp"

namespace qel {

bool join_ready_for_loopback(join::JoinShared& joins, const RotationEnv& rotation, std::string_view endpoint,
                             std::uint64_t now_s) {
  return joins.with_state([&](std::optional<join::JoinState>& state) {
    if (!state || now_s >= state->deadline) return false;
    auto flag = [&](const char* name) {
      auto it = state->request.is_object() ? state->request.find(name) : state->request.end();
      return it != state->request.end() && it->is_boolean() && it->get<bool>();
    };
    if (flag("cancelled") || flag("finished")) return false;
    if (!state->loopback || state->loopback->endpoint != endpoint) return false;
    collect_rotated_authorization(rotation,
                                  RotationTarget{state->request_id, state->game_root, state->warning, state->rotation});
    return state->warning.empty();
  });
}

Result<OpenedLoopback> start_loopback_authorization_channel(std::shared_ptr<join::JoinShared> joins,
                                                            RotationEnv rotation, BeammpAccountEnv account,
                                                            StationAccount captured_account,
                                                            BeamMpAuthorization captured,
                                                            const std::function<void(std::function<void()>)>& spawn) {
  auto listener = open_loopback_listener();
  if (!listener) return listener.take_error();
  auto path = loopback_channel_path();
  if (!path) return fail("无法建立安全授权通道");
  auto stop = make_loopback_stop();
  if (!stop) return stop.take_error();
  const std::string endpoint = loopback_endpoint(listener->port, *path);

  LoopbackChecks checks;
  auto state = account.account;
  checks.account_unchanged = [state, captured_account]() -> Status {
    if (!state) return fail(std::string(kSignInFirstText));
    return state->ensure_account_unchanged(captured_account);
  };
  checks.current_scope = [account]() -> Result<std::string> {
    auto location = beammp_account_record_location(account);
    if (!location) return location.take_error();
    return location->scope;
  };
  checks.join_ready = [joins, rotation](std::string_view asked) {
    return join_ready_for_loopback(*joins, rotation, asked, join::unix_time_s());
  };
  checks.current_authorization = [account] { return current_beammp_authorization(account); };

  auto task = std::make_shared<std::function<void()>>(
      [listener = std::make_shared<LoopbackListener>(std::move(listener.value())),
       prefix = loopback_request_prefix(*path), endpoint, captured = std::move(captured),
       receiver = std::make_shared<LoopbackStopReceiver>(std::move(stop->receiver)),
       checks = std::move(checks)]() mutable {
        loopback_authorization_channel(std::move(*listener), prefix, endpoint, captured, std::move(*receiver), checks);
      });
  spawn([task] { (*task)(); });
  return OpenedLoopback{endpoint, join::JoinLoopback{endpoint, std::move(stop->sender)}};
}

}  // namespace qel
