#include "join/join_hand_over.hpp"

#include "join/loopback_join.hpp"

namespace qel {

namespace fs = std::filesystem;

void collect_for_join(const RotationEnv& env, join::JoinState& state) {
  collect_rotated_authorization(env, RotationTarget{state.request_id, state.game_root, state.warning, state.rotation});
}

void bind_join_account(join::HandOverEnv& hand_over, std::shared_ptr<join::JoinShared> joins, RotationEnv rotation,
                       std::function<void(std::function<void()>)> spawn) {
  const BeammpAccountEnv account = rotation.cleanup.account;
  const KeyCleanupEnv cleanup = rotation.cleanup;
  hand_over.current_authorization = [account] { return current_beammp_authorization(account); };
  hand_over.cleanup_key_if_idle = [cleanup](const fs::path& working_directory) {
    return cleanup_launcher_key_if_idle(cleanup, working_directory);
  };
  hand_over.launcher_authorization = [cleanup](const fs::path& working_directory, const BeamMpAuthorization& login,
                                               LauncherRun run) {
    return launcher_authorization_context(cleanup, login, working_directory, run);
  };
  hand_over.open_loopback = [joins, rotation, account, spawn](
                                const StationAccount& captured,
                                const BeamMpAuthorization& login) -> Result<join::JoinLoopback> {
    auto opened = start_loopback_authorization_channel(joins, rotation, account, captured, login, spawn);
    if (!opened) return opened.take_error();
    return std::move(opened->handle);
  };
}

}  // namespace qel
