#pragma once
// The loopback channel tied to the live join: the join engine opens it when a saved BeamMP
// login is handed over, and every key answer first checks, under the join state lock, that
// the join is still the one it was opened for and that the launcher's rotated key is in.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "join/join_state.hpp"
#include "join_account/key_cleanup.hpp"
#include "join_account/loopback_channel.hpp"

namespace qel {

// Under the join state lock: a live join, before its deadline, neither cancelled nor
// finished, whose loopback endpoint is `endpoint`; then the rotated key is collected, and
// the join is ready when no warning is left.
bool join_ready_for_loopback(join::JoinShared& joins, const RotationEnv& rotation, std::string_view endpoint,
                             std::uint64_t now_s);

struct OpenedLoopback {
  std::string endpoint;       // goes into the request file as authEndpoint
  join::JoinLoopback handle;  // goes into JoinState.loopback
};

// Opens a listener and starts the channel as one detached task (`spawn`).
Result<OpenedLoopback> start_loopback_authorization_channel(std::shared_ptr<join::JoinShared> joins,
                                                            RotationEnv rotation, BeammpAccountEnv account,
                                                            StationAccount captured_account,
                                                            BeamMpAuthorization captured,
                                                            const std::function<void(std::function<void()>)>& spawn);

}  // namespace qel
