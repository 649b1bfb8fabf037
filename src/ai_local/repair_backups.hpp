#pragma once
// The repair backups: a byte copy of each file a confirmed change removed or overwrote, with
// a small record of where it came from, one folder per owner uid under `ai-repair-backups`.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "platform/result.hpp"

namespace qel {

// A record longer than this is not one the client wrote.
inline constexpr std::size_t kRepairRecordLimit = 7999;

// The current owner's folder: the repair-backup folder joined with the grant's owner uid.
std::filesystem::path repair_backup_folder(LocalOperationContext& ctx);

// The record `<id>.json` when the backup may be restored by this account into the roots
// granted now; else the sentence that says why not.
Result<nlohmann::json> check_repair_backup(LocalOperationContext& ctx, std::string_view backup_id);

}  // namespace qel
