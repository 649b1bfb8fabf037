#include "join/join_hand_over.hpp"

#include "core/private_file.hpp"
#include "join/loopback_join.hpp"
#include "join_account/small_files.hpp"

namespace qel {

namespace fs = std::filesystem;

Result<std::optional<LauncherAuthorizationContext>> launcher_authorization_context(const KeyCleanupEnv& env,
                                                                                   const fs::path& working_directory) {
  auto login = current_beammp_authorization(env.account);
  if (!login) return std::optional<LauncherAuthorizationContext>();
  const fs::path key_path = working_directory / "key";
  auto location = beammp_account_record_location(env.account);
  if (!location) return location.take_error();
  if (game_and_launcher_stopped(env)) {
    auto cleaned = cleanup_launcher_key_file(env, key_path, location->path, location->scope);
    if (!cleaned) return cleaned.take_error();
  }
  // The same capped read the collection compares against later.
  SmallRead read = read_small_file(key_path, kKeyFileReadCap);
  std::optional<std::string> start;
  if (read.outcome != SmallReadOutcome::kMissing) {
    if (!read.ok()) return fail("无法核对官方授权文件，请检查工作目录权限");
    start = std::move(read.bytes);
    if (auto st = restrict_to_owner(key_path); !st) return st.take_error();
  }
  return std::optional<LauncherAuthorizationContext>(LauncherAuthorizationContext{
      login->key, login->username, login->scope, login->verified_at_ms, login->saved, location->path, key_path,
      std::move(start), std::nullopt});
}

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
  hand_over.launcher_authorization = [cleanup](const fs::path& working_directory) {
    return launcher_authorization_context(cleanup, working_directory);
  };
  hand_over.open_loopback = [joins, rotation, account, spawn](const StationAccount& captured,
                                                              const BeamMpAuthorization& login) -> Result<join::JoinLoopback> {
    auto opened = start_loopback_authorization_channel(joins, rotation, account, captured, login, spawn);
    if (!opened) return opened.take_error();
    return std::move(opened->handle);
  };
}

}  // namespace qel
