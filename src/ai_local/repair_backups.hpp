#pragma once
// The repair backups: a byte copy of each file a confirmed change removed or overwrote, with
// a small record of where it came from, one folder per owner uid under `ai-repair-backups`.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "ai_local/local_scope.hpp"
#include "platform/folder_handle.hpp"
#include "platform/result.hpp"

namespace qel {

// A record longer than this is not one the client wrote.
inline constexpr std::size_t kRepairRecordLimit = 7999;

// The current owner's folder: the repair-backup folder joined with the grant's owner uid.
std::filesystem::path repair_backup_folder(LocalOperationContext& ctx);

// The record `<id>.json` when the backup may be restored by this account into the roots
// granted now; else the sentence that says why not.
Result<nlohmann::json> check_repair_backup(LocalOperationContext& ctx, std::string_view backup_id);

// Copies the guarded `source` into the new file `name` of `folder` (0600) in 64 KiB pieces,
// the grant checked before each, then forces it to disk. Any failure after the destination
// was made removes it again. The copy's open handle marks it as this writer's (mark_new_temp)
// while it is kept open.
Result<platform::FileHandle> create_safety_backup(LocalOperationContext& ctx, const ResolvedTarget& source,
                                                  const platform::FolderHandle& folder, std::string_view name,
                                                  std::string_view grant, std::uint64_t generation);

// The folder's volume has `required` bytes available to this user ("a seam" in the context
// can stand in for the system's answer).
Status ensure_free_space(LocalOperationContext& ctx, const std::filesystem::path& folder, std::uint64_t required);

// What a backup needs on the backup folder's volume: target + data + 1 MiB when the target
// lies on that volume too, else target + 1 MiB; sums saturate.
std::uint64_t backup_space_required(std::uint64_t target_bytes, std::uint64_t data_bytes, bool same_volume);

// Temporary files beside a target, named with their writer (writer_temp_name): a reset's
// replacement and a restore's copy.
inline constexpr std::string_view kResetTempPrefix = "qel-reset-";
inline constexpr std::string_view kRestoreTempPrefix = "qel-restore-";

// A file written beside a target to take its place: its name, and the open handle that marks
// it as this writer's (mark_new_temp) until it has been renamed or removed.
struct StagedFile {
  std::string name;
  platform::FileHandle file;
};

// A new file "qel-reset-<writer>-<id>" beside the target holding "{}\n", forced to disk.
Result<StagedFile> write_reset_file(LocalOperationContext& ctx, const ResolvedTarget& target);

}  // namespace qel
