#pragma once
// Carries out or drops one proposed modification on the user's answer: the grant, the game
// and the target checked again, a repair backup taken, and only then the change.
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "platform/result.hpp"

namespace qel {

Result<nlohmann::json> confirm_local_operation(LocalOperationContext& ctx, std::string_view grant,
                                               std::string_view operation_id, bool approved);

}  // namespace qel
