#pragma once
// What the join's hand-over and the waiting join need of the BeamMP account: the saved login,
// the launcher's key file before the launcher starts and before the request file is written,
// the loopback channel, and the collection of the launcher's rotated key.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "join/hand_over.hpp"
#include "join/join_state.hpp"
#include "join_account/key_cleanup.hpp"

namespace qel {

// collect_rotated_authorization on a live or taken join.
void collect_for_join(const RotationEnv& env, join::JoinState& state);

// Fills the account side of `hand_over`; the channel runs on a task started by `spawn`.
void bind_join_account(join::HandOverEnv& hand_over, std::shared_ptr<join::JoinShared> joins, RotationEnv rotation,
                       std::function<void(std::function<void()>)> spawn);

}  // namespace qel
