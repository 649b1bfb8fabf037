#pragma once
// The join's and the BeamMP account's environments as the client builds them from its
// services: the same account, configuration, caches and process scans everywhere.
#include <functional>
#include <memory>

#include "join/hand_over.hpp"
#include "join/join_state.hpp"
#include "join_account/account_record.hpp"
#include "join_account/key_cleanup.hpp"
#include "main/services.hpp"

namespace qel {

BeammpAccountEnv beammp_account_env(AppServices& app);
KeyCleanupEnv key_cleanup_env(AppServices& app);
// With the process's key clean-up monitor (made by make_client_joins).
RotationEnv rotation_env(AppServices& app);
// Whether one of this process's downloads runs (the game folder may not change then).
std::function<bool()> download_running_check(AppServices& app);
// Everything the second half of a preparation needs.
join::HandOverEnv hand_over_env(AppServices& app);

// The join's shared state for the client, its rotated-key collection bound to `app`; puts it
// and the key clean-up monitor into the state slots.
std::shared_ptr<join::JoinShared> make_client_joins(const std::shared_ptr<AppServices>& app);

}  // namespace qel
