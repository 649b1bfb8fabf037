#pragma once
// What the page commands that show, switch on and switch off local access do, apart from
// reading their arguments.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "core/account.hpp"
#include "platform/result.hpp"

namespace qel {

// {enabled, mode, generation, grant, roots, scopeId}: the granted roots while access is on,
// the `discovered` ones while it is off; scopeId always of `discovered`.
nlohmann::json local_access_status(LocalOperationContext& ctx, const LocalRoots& discovered);

// Switches access on for the signed-in account (when `scope_id_input` is the id of the roots
// discovered now) or off; mode absent means workspace. Answers the status object.
Result<nlohmann::json> set_local_access(LocalOperationContext& ctx, const AccountState& account,
                                        const LocalRoots& discovered, bool enabled, const std::string& scope_id_input,
                                        const std::optional<std::string>& mode);

}  // namespace qel
