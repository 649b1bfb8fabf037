#pragma once
// The join subsystem's path checks that the core runs before it saves a path setting.
#include <memory>

#include "core/neighbours.hpp"
#include "platform/env.hpp"
#include "platform/processes.hpp"

namespace qel::join {

// The launcher paths and the game user folder, checked as the join checks them. Takes no
// lock: set_config calls it under the configuration lock.
std::shared_ptr<JoinService> make_join_service(platform::EnvLookup env = platform::process_env(),
                                               platform::ProcessWalker walk = platform::walk_processes);

}  // namespace qel::join
