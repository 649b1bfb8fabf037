#pragma once
// The join subsystem's checks that the core runs before it saves a path setting.
#include <memory>

#include "core/neighbours.hpp"

namespace qel::join {

// Launcher paths are checked as the join checks them; the game user folder by `game_folder`
// until the game-folder checks exist. Takes no lock: set_config calls it under the
// configuration lock.
std::shared_ptr<JoinService> make_join_service(std::shared_ptr<JoinService> game_folder);

}  // namespace qel::join
