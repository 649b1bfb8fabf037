#pragma once
// Modifications the assistant asks for: narrowed to the few targets that may change at all and
// recorded as proposals that only the user's confirmation carries out (a directory in full
// mode and the read-only network listing run at once).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "ai_local/local_request.hpp"
#include "ai_local/local_scope.hpp"
#include "platform/result.hpp"

namespace qel {

struct PendingLocalOperation {
  LocalOperationRequest request;
  std::string expected_digest;  // SHA-256 of the target, "absent", "directory" or "environment"
  std::string description;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;  // proposal order: when too many wait, the oldest goes
};

// Proposals that wait at once; another one drops the oldest.
inline constexpr std::size_t kPendingLimit = 64;

inline constexpr std::string_view kProposalGoneText = "操作已失效，请重新检查";

struct ModificationTarget {
  std::string root_name;
  OpenedRoot root;
  RelativePath relative;
  ResolvedTarget target;
};

// The one target the request may change: the game's mods or settings folder, its
// settings/game-settings.json, a .zip under the game's mods or anywhere under downloads.
Result<ModificationTarget> validate_modification(LocalOperationContext& ctx, const LocalOperationRequest& request);

// "game" and "downloads", byte for byte.
bool is_writable_root(std::string_view root);

// Whether a backup's root and path name a file that a quarantine or a reset could have
// backed up: game mods/**.zip, downloads/**.zip or game settings/game-settings.json.
bool is_restorable_target(std::string_view root, const RelativePath& relative);

// The proposal step for the five modifying operations, after the mode gate.
Result<nlohmann::json> propose_local_modification(LocalOperationContext& ctx, std::string_view grant,
                                                  const LocalOperationRequest& request, LocalMode mode,
                                                  std::uint64_t generation);

// A backup record's root and path as a granted target (a missing file allowed), refused with
// "备份路径异常" unless a quarantine or a reset could have made it.
Result<ModificationTarget> resolve_backup_target(LocalOperationContext& ctx, const nlohmann::json& record);

// Creates the target folder (one level) with the grant's lock held by the caller; answers
// {alreadyExisted, created, path} or "无法创建目录".
Result<nlohmann::json> make_directory_locked(const ResolvedTarget& target);

// Records a proposal when the grant is still the one of `generation`; answers its id.
Result<std::string> add_pending_operation(LocalOperationContext& ctx, std::string_view grant,
                                          PendingLocalOperation pending);

}  // namespace qel
