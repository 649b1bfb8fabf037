/*
 * Takes a pending proposal out of the shared map by its id and, if the user approved, carries it
 * out as a directory creation, an environment command or a file change. A file change needs the
 * game stopped and the target's digest equal to the one in the proposal; the target is then copied
 * to the backup folder, the replacement is staged beside it, and the target is hashed once more
 * before the rename or removal. For file and directory changes, the last grant check and the
 * change itself share one hold of the context lock.
 */
#include "ai_local/local_confirm.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "ai_local/environment_actions.hpp"
#include "ai_local/granted_digest.hpp"
#include "ai_local/local_proposals.hpp"
#include "ai_local/repair_backups.hpp"
#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"
#include "platform/utf8_path.hpp"
#include "core/ascii.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kGrantGoneText = "授权已关闭，未修改原文件";

// Optional hook, told the name of the step about to start. Its calls come before the final lock is
// taken, so the hook does not run under that lock.
void before(LocalOperationContext& ctx, std::string_view step) {
  if (ctx.before_step) ctx.before_step(step);
}

// The caller holds ctx.lock() and keeps it until the change that relies on the answer is done;
// otherwise the grant could be withdrawn in between.
bool grant_unchanged_locked(LocalOperationContext& ctx, std::string_view grant, std::uint64_t generation) {
  const LocalAuthorization& a = ctx.authorization();
  return a.enabled && a.grant == grant && a.generation == generation;
}

// The target's digest as a proposal recorded it: its SHA-256, or "absent" when it is gone.
Result<std::string> digest_now(LocalOperationContext& ctx, const ResolvedTarget& target, std::string_view grant,
                               std::uint64_t generation) {
  std::error_code ec;
  // A failed lookup is no proof that the file is gone, so it goes on to the hash and is not
  // reported as absent.
  if (target.folder.kind(target.name, ec) == platform::NodeKind::Missing && !ec) return std::string("absent");
  return hash_granted_file(ctx, target, grant, generation);
}

// Nullopt on an error or for anything but a regular file; the caller decides whether that counts
// as 0 bytes or as a refusal.
std::optional<std::uint64_t> size_of(const platform::FolderHandle& folder, std::string_view name) {
  std::error_code ec;
  const auto st = folder.status(name, ec);
  if (ec || !st.is_regular) return std::nullopt;
  return st.size;
}

// Asks the opened handle about itself through ".", so the answer belongs to the folder in use even
// if its path now leads elsewhere. Nullopt makes the caller assume two different volumes.
std::optional<std::uint64_t> device_of(const platform::FolderHandle& folder) {
  std::error_code ec;
  const auto st = platform::status_at_nofollow(folder.fd(), ".", ec);
  if (ec) return std::nullopt;
  return st.device;
}

Result<json> confirm_directory(LocalOperationContext& ctx, std::string_view grant, const PendingLocalOperation& p) {
  // Resolved anew from the stored request, because the folders may have changed while the proposal
  // waited for its answer.
  auto target = validate_modification(ctx, p.request);
  if (!target) return target.take_error();
  std::lock_guard lock(ctx.lock());
  if (!grant_unchanged_locked(ctx, grant, p.generation)) return fail_with("授权已关闭，未创建目录");
  return make_directory_locked(target->target);
}

Result<json> confirm_environment(LocalOperationContext& ctx, std::string_view grant, const PendingLocalOperation& p) {
  {
    // The mode may have been lowered since the proposal. The lock covers just this look, not the
    // run of the command, which gets a grant check of its own to call.
    std::lock_guard lock(ctx.lock());
    if (ctx.authorization().mode != LocalMode::Full) return fail_with("完全权限已关闭，未执行环境命令");
  }
  if (!p.request.action) return fail_with("缺少环境操作名称");
  auto info = describe_environment_action(*p.request.action);
  if (!info) return info.take_error();
  if (auto st = check_game_for_action(*p.request.action, ctx.game_running); !st) return st.take_error();
  return run_environment_command(environment_programs(ctx), *p.request.action,
                                 grant_still_valid(ctx, std::string(grant), p.generation));
}

// A file the change made beside its target, removed unless the change moved it into place.
struct Staged {
  // Points to a folder handle owned by the function that stages the file, so that handle must be
  // declared before the Staged object. With a null folder or an empty name the destructor removes
  // nothing.
  const platform::FolderHandle* folder = nullptr;
  std::string name;
  platform::FileHandle file;  // marks it as this writer's until it is renamed or removed
  ~Staged() {
    file.reset();  // Windows removes no file that is still open
    if (folder && !name.empty()) {
      std::error_code ignored;
      folder->remove_file(name, ignored);
    }
  }
};

Result<json> confirm_file_change(LocalOperationContext& ctx, std::string_view grant, const PendingLocalOperation& p,
                                 const std::string& owner) {
  const LocalOperationRequest& request = p.request;
  const std::string& op = request.operation;
  // A missing callback or a failed query stops the change just as a running game does: an unknown
  // state is not taken for a closed game.
  if (!ctx.game_running) return fail_with("无法确认游戏运行状态");
  auto running = ctx.game_running();
  if (!running) return running.take_error();
  if (*running) return fail_with("请先关闭游戏再修改模组或游戏配置，避免覆盖游戏正在写入的文件");

  // The target, and for a restore the backup's data file.
  std::optional<ModificationTarget> target;
  std::string backup_id;
  ResolvedTarget data;
  std::optional<json> record;
  const fs::path backup_dir = repair_backup_folder(ctx);
  if (op == "restore_backup") {
    if (!request.backup_id) return fail_with("备份编号无效");
    // Lower-cased as in the proposal, because the id becomes part of a file name and some file
    // systems tell cases apart.
    backup_id = ascii_lower_case(*request.backup_id);
    auto checked = check_repair_backup(ctx, backup_id);
    if (!checked) return checked.take_error();
    record = std::move(*checked);
    auto resolved = resolve_backup_target(ctx, *record);
    if (!resolved) return resolved.take_error();
    target = std::move(*resolved);
    std::error_code ec;
    data.folder = platform::FolderHandle::open(backup_dir, ec);
    data.name = backup_id + ".data";
    data.path = backup_dir / data.name;
    data.exists = true;
    if (ec) return fail_with("当前账号没有此备份");
    // The backup's data must still have the digest noted in its record, or the restore would put
    // altered content in place of the target.
    auto data_digest = hash_granted_file(ctx, data, grant, p.generation);
    if (!data_digest) return data_digest.take_error();
    const auto want = record->find("sha256");
    if (*data_digest != (want != record->end() && want->is_string() ? want->get<std::string>() : std::string()))
      return fail_with("备份内容已变化，拒绝恢复");
  } else {
    auto validated = validate_modification(ctx, request);
    if (!validated) return validated.take_error();
    target = std::move(*validated);
  }
  ResolvedTarget& t = target->target;

  auto original_root = check_in_scope(ctx, target->root_name);
  if (!original_root) return original_root.take_error();

  before(ctx, "confirm");
  auto digest = digest_now(ctx, t, grant, p.generation);
  if (!digest) return digest.take_error();
  // The user approved a change to the content seen at proposal time. If a restore was proposed
  // while the target was "absent" and a file has appeared there since, its hash differs from that
  // word and the change stops.
  if (*digest != p.expected_digest) return fail_with("文件在确认期间已变化，请重新检查并确认");
  // digest_now returns "absent" without looking at the grant, so it is checked here before the
  // first write.
  if (auto st = check_local_grant(ctx, grant, p.generation); !st) return st.take_error();

  std::error_code ec;
  platform::create_dirs(backup_dir, platform::kPrivateDirMode, ec);
  if (ec) return fail_with("无法创建修复备份，请检查权限");
  if (auto st = refuse_reparse_path(backup_dir); !st) return st.take_error();
  platform::FolderHandle backups = platform::FolderHandle::open(backup_dir, ec);
  if (ec) return fail_with("无法创建修复备份，请检查权限");

  // Room for the backup, and for a restore also for the restored file beside its target.
  const std::uint64_t target_bytes = size_of(t.folder, t.name).value_or(0);
  const std::uint64_t data_bytes = op == "restore_backup" ? size_of(data.folder, data.name).value_or(0) : 0;
  const auto backup_device = device_of(backups), target_device = device_of(t.folder);
  // If either device is unknown, the volumes count as different.
  const bool same_volume = backup_device && target_device && *backup_device == *target_device;
  if (auto st = ensure_free_space(ctx, backup_dir, backup_space_required(target_bytes, data_bytes, same_volume)); !st)
    return st.take_error();
  if (op == "restore_backup") {
    if (!t.folder.valid()) return fail_with("恢复目录无效");
    // The restored file is first written beside its target, so that folder needs room too. The
    // size is read again because the earlier estimate turned a failed read into 0; here a failure
    // refuses the restore.
    const auto again = size_of(data.folder, data.name);
    if (!again) return fail_with("无法读取备份大小");
    if (auto st = ensure_free_space(ctx, t.path.parent_path(), backup_space_required(*again, 0, false)); !st)
      return st.take_error();
  }

  auto id = ctx.new_id ? ctx.new_id() : new_operation_id();
  if (!id) return id.take_error();
  // Stays empty when the target is absent, as there is nothing to back up; the answer then carries
  // a null backupId.
  std::optional<std::string> taken;
  // Until its record is in place, a copy is claimed by a file named with this writer and the
  // backup's id: the start-up sweep of another run never takes a copy a live writer may still
  // record. The claim goes when the confirmation ends, whatever its outcome.
  struct Claim {
    const platform::FolderHandle* folder = nullptr;
    std::string name;
    platform::FileHandle file;  // marks the claim as a live writer's while it is open
    ~Claim() {
      file.reset();
      std::error_code ignored;
      if (folder) folder->remove_file(name, ignored);
    }
  } claim;
  if (*digest != "absent") {
    claim.name = writer_temp_name(kSaveTempPrefix, *id);
    claim.file = backups.open_file(claim.name, platform::FileAccess::CreateNew, ec, platform::kPrivateFileMode);
    if (ec) return fail_with("无法创建安全备份文件");
    // Set only once the claim file was created, so a failed creation does not make the destructor
    // remove a file of that name made by someone else.
    claim.folder = &backups;
    if (!mark_new_temp(backups, claim.name, claim.file)) {
      claim.folder = nullptr;  // the sweep that took it removes it
      return fail_with("无法创建安全备份文件");
    }
    // The result with the open copy ends with this statement; the check below reaches the copy
    // through a newly opened folder.
    if (auto copy = create_safety_backup(ctx, t, backups, *id + ".data", grant, p.generation); !copy)
      return copy.take_error();
    ResolvedTarget copy{backup_dir / (*id + ".data"), platform::FolderHandle::open(backup_dir, ec), *id + ".data",
                        true};
    if (ec) return fail_with("备份校验失败，未修改原文件");
    auto copied = hash_granted_file(ctx, copy, grant, p.generation);
    // The copy must have the digest the target had. This catches a damaged copy as well as a
    // target that changed while it was being copied.
    if (!copied || *copied != *digest) return fail_with("备份校验失败，未修改原文件");
    std::string relative;
    // Joined with "/" on every platform: the names "mods" and "a.zip" are recorded as
    // "mods/a.zip", which a later restore parses again.
    for (const auto& name : target->relative.names) relative += (relative.empty() ? "" : "/") + name;
    const json entry = {{"createdAt", unix_time_ms()},
                        {"id", *id},
                        {"operation", op},
                        {"originalRoot", utf8_text(*original_root)},
                        {"owner", owner},
                        {"path", relative},
                        {"root", target->root_name},
                        {"schema", 2},
                        {"sha256", *digest}};
    // Saved whole or not at all: a torn record would hide its backup from every reader.
    if (!write_private_file_in(backups, *id + ".json", entry.dump(), platform::kPrivateFileMode))
      return fail_with("无法记录备份，未修改原文件");
    taken = *id;
  }

  // Filled for a restore and a reset. A quarantine stages nothing, since its change is a plain
  // removal once the backup is recorded.
  Staged staged;
  if (op == "restore_backup") {
    auto second = ctx.new_id ? ctx.new_id() : new_operation_id();
    if (!second) return second.take_error();
    const std::string name = writer_temp_name(kRestoreTempPrefix, *second);
    // The same copy routine run the other way, from the backup's data into the target's folder, so
    // that the last step is a rename within one folder.
    auto copy = create_safety_backup(ctx, data, t.folder, name, grant, p.generation);
    if (!copy) return copy.take_error();
    staged.folder = &t.folder;
    staged.name = name;
    staged.file = std::move(copy.value());
  } else if (op == "reset_config") {
    auto reset = write_reset_file(ctx, t);
    if (!reset) return reset.take_error();
    staged.folder = &t.folder;
    staged.name = reset->name;
    staged.file = std::move(reset->file);
  }

  before(ctx, "backup");
  // Writing the backup and the staged file takes time. An edit made to the target meanwhile shows
  // up as another digest here and ends the change before it is overwritten.
  auto last = digest_now(ctx, t, grant, p.generation);
  if (!last) return last.take_error();
  if (*last != *digest) return fail_with("文件在备份期间已变化，未覆盖原文件");

  before(ctx, "change");

  // Held to the end of the function, so whoever needs this lock to withdraw the grant waits until
  // the change is done. Being declared last, it is released before the destructors of `staged` and
  // `claim` delete their files.
  std::lock_guard lock(ctx.lock());
  if (!grant_unchanged_locked(ctx, grant, p.generation)) return fail_with(kGrantGoneText);
  // The opened root, not its path looked up again: a parent swapped for a link leads nowhere.
  if (inside_opened_root(t.folder, target->root) != true) return fail_with("备份路径异常");
  if (op == "quarantine_file") {
    // The recorded backup now holds the content, so removing the original completes the
    // quarantine.
    t.folder.remove_file(t.name, ec);
    if (ec) return fail_with("隔离未完成；原备份保留");
  } else {
    t.folder.rename(staged.name, t.name, ec);
    if (ec) return fail_with("替换未完成；原备份保留");
    staged.name.clear();
  }
  return json{{"backupId", taken ? json(*taken) : json(nullptr)},
              {"completed", true},
              {"description", p.description},
              {"target", utf8_text(t.path)},
              {"verified", "操作已在本机执行；仍需复测原问题，不能据此认定进服成功"}};
}

}  // namespace

Result<json> confirm_local_operation(LocalOperationContext& ctx, std::string_view grant, std::string_view operation_id,
                                     bool approved) {
  std::shared_ptr<PendingLocalOperation> pending;
  {
    std::lock_guard lock(ctx.lock());
    auto& map = ctx.authorization().pending;
    auto it = map.find(std::string(operation_id));
    if (it == map.end()) return fail_with(kProposalGoneText);
    // Taken out before any check, so an id can be answered once: after a refusal or a failed
    // check, the same id finds no proposal and a new one is needed. The shared pointer keeps the
    // entry alive after the erase.
    pending = std::move(it->second);
    map.erase(it);
  }
  // Uses the generation stored with the proposal, not the current one, so a proposal does not
  // carry over to a grant of another generation.
  if (auto st = check_local_grant(ctx, grant, pending->generation); !st) return st.take_error();
  if (!approved) return json{{"cancelled", true}, {"message", "用户拒绝了本次修改，不应重复请求同一操作"}};
  std::string owner;
  {
    std::lock_guard lock(ctx.lock());
    // Copied under the lock, because the backup record is written later, when the lock is no
    // longer held.
    owner = ctx.authorization().owner_uid;
  }
  const std::string& op = pending->request.operation;
  if (op == "create_directory") return confirm_directory(ctx, grant, *pending);
  if (op == "environment_action") return confirm_environment(ctx, grant, *pending);
  return confirm_file_change(ctx, grant, *pending, owner);
}

}  // namespace qel
