/*
 * Turns a modifying request into a pending operation that waits in the shared map for the user's
 * answer, and holds target checks that the confirmation runs again. A file proposal stores the
 * target's digest, or "absent", with the grant's generation, so the confirmation can tell whether
 * either has changed. Two kinds of request act at once without a proposal: creating a directory in
 * full mode or where it already exists, and environment actions that do not change the system. The
 * map is read and changed under the context lock.
 */
#include "ai_local/local_proposals.hpp"

#include <algorithm>
#include <atomic>

#include "ai_local/environment_actions.hpp"
#include "ai_local/granted_digest.hpp"
#include "ai_local/repair_backups.hpp"
#include "platform/utf8_path.hpp"
#include "core/ascii.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// "a.ZIP" has five characters, a dot at index 1 and "ZIP" after it, compared without regard to
// case, so it passes; "zip" is too short.
bool is_zip_name(std::string_view name) {
  if (name.size() < 4 || name[name.size() - 4] != '.') return false;
  return ascii_iequals(name.substr(name.size() - 3), "zip");
}

// The four-iterator std::equal compares lengths too, so {"settings"} does not match {"settings",
// "x"}. Case matters here, unlike in the ZIP test.
bool names_are(const RelativePath& relative, std::initializer_list<std::string_view> names) {
  return std::equal(relative.names.begin(), relative.names.end(), names.begin(), names.end());
}

std::string with_target(std::string_view text_before, const fs::path& target, std::string_view text_after) {
  return std::string(text_before) + utf8_text(target) + std::string(text_after);
}

// The id becomes part of a file name. Asking for 32 hex characters keeps path separators and dots
// out of it.
bool is_backup_id(std::string_view id) { return is_hex_text(id, 32); }

// Gives proposals their age. It is atomic because a number is drawn before the context lock is
// taken; the first one is 1.
std::atomic<std::uint64_t> next_sequence{0};

Result<json> propose_file_change(LocalOperationContext& ctx, std::string_view grant,
                                 const LocalOperationRequest& request, std::uint64_t generation) {
  auto target = validate_modification(ctx, request);
  if (!target) return target.take_error();
  // Ties the proposal to the present content: the confirmation hashes the target again and refuses
  // if the result differs.
  auto digest = hash_granted_file(ctx, target->target, grant, generation);
  if (!digest) return digest.take_error();
  const bool reset = request.operation == "reset_config";
  std::string description =
      reset ? with_target("备份并重置 ", target->target.path, "，画面/声音等游戏设置将恢复默认；可恢复备份。")
            : with_target("将模组文件 ", target->target.path, " 移入本机备份区，游戏将不再加载它；可恢复。");
  auto id = add_pending_operation(ctx, grant, {request, *digest, description, generation});
  if (!id) return id.take_error();
  return json{{"confirmationRequired", true},
              {"operationId", *id},
              {"description", description},
              {"target", utf8_text(target->target.path)},
              {"backupDirectory", utf8_text(repair_backup_folder(ctx))}};
}

Result<json> propose_restore(LocalOperationContext& ctx, std::string_view grant, const LocalOperationRequest& request,
                             std::uint64_t generation) {
  if (!request.backup_id) return fail_with("缺少备份编号");
  // Checked before the id is used to look up a record; upper-case digits are accepted and lowered
  // on the next line.
  if (!is_backup_id(*request.backup_id)) return fail_with("备份编号无效");
  const std::string id = ascii_lower_case(*request.backup_id);
  auto record = check_repair_backup(ctx, id);
  if (!record) return record.take_error();
  auto target = resolve_backup_target(ctx, *record);
  if (!target) return target.take_error();
  // Must be the same word that the confirmation uses for a missing file, as the two are compared
  // as plain text.
  std::string digest = "absent";
  if (target->target.exists) {
    auto hashed = hash_granted_file(ctx, target->target, grant, generation);
    if (!hashed) return hashed.take_error();
    digest = std::move(*hashed);
  }
  std::string description =
      with_target("将备份恢复至 ", target->target.path, "，若该文件已存在将先备份当前版本再覆盖。");
  auto op = add_pending_operation(ctx, grant, {request, digest, description, generation});
  if (!op) return op.take_error();
  return json{{"confirmationRequired", true},
              {"operationId", *op},
              {"description", description},
              {"target", utf8_text(target->target.path)}};
}

Result<json> create_directory(LocalOperationContext& ctx, std::string_view grant, const LocalOperationRequest& request,
                              LocalMode mode, std::uint64_t generation) {
  auto target = validate_modification(ctx, request);
  if (!target) return target.take_error();
  ResolvedTarget& t = target->target;
  std::error_code ec;
  // Something that exists under this name but is no directory does not count, so it does not take
  // the shortcut below.
  const bool is_directory = t.exists && t.folder.kind(t.name, ec) == platform::NodeKind::Directory;
  // An existing directory needs no confirmation in any mode, since nothing will be created. For a
  // missing one, full mode acts at once and any other mode proposes.
  if (mode == LocalMode::Full || is_directory) {
    // Taken before the grant is checked and held until the directory is made, so the grant cannot
    // be withdrawn between the two under this lock.
    std::lock_guard lock(ctx.lock());
    const LocalAuthorization& a = ctx.authorization();
    if (!a.enabled || a.grant != grant || a.generation != generation) return fail_with("授权已关闭，未创建目录");
    return make_directory_locked(t);
  }
  std::string description = with_target("创建缺失的游戏目录 ", t.path, "，不覆盖已有文件。");
  // "directory" only fills the digest field; confirming a directory validates the request again
  // and compares no digest.
  auto id = add_pending_operation(ctx, grant, {request, "directory", description, generation});
  if (!id) return id.take_error();
  return json{{"confirmationRequired", true},
              {"operationId", *id},
              {"operation", "create_directory"},
              {"description", description},
              {"target", utf8_text(t.path)}};
}

Result<json> environment_action(LocalOperationContext& ctx, std::string_view grant,
                                const LocalOperationRequest& request, std::uint64_t generation) {
  if (!request.action) return fail_with("缺少环境操作名称");
  auto info = describe_environment_action(*request.action);
  if (!info) return info.take_error();
  // An action that does not change the system runs at once and returns its result, so it leaves no
  // pending entry.
  if (!info->changes_system)
    return run_environment_command(environment_programs(ctx), *request.action,
                                   grant_still_valid(ctx, std::string(grant), generation));
  auto id = add_pending_operation(ctx, grant, {request, "environment", info->description, generation});
  if (!id) return id.take_error();
  return json{{"confirmationRequired", true},
              {"operationId", *id},
              {"description", info->description},
              {"systemChange", true},
              {"backupDirectory", nullptr}};
}

}  // namespace

bool is_writable_root(std::string_view root) { return root == "game" || root == "downloads"; }

// In "game", settings/game-settings.json and mods/a.zip pass, but a.zip directly under the root
// does not; in "downloads", a ZIP at any depth passes.
bool is_restorable_target(std::string_view root, const RelativePath& relative) {
  const auto& names = relative.names;
  if (root == "game" && names_are(relative, {"settings", "game-settings.json"})) return true;
  if (names.empty() || !is_zip_name(names.back())) return false;
  return root == "downloads" || (root == "game" && names.size() >= 2 && names.front() == "mods");
}

Result<ModificationTarget> resolve_backup_target(LocalOperationContext& ctx, const json& record) {
  // A record that is no object gets the end iterator, so it fails the same test as one without a
  // root.
  const auto root = record.is_object() ? record.find("root") : record.end();
  if (root == record.end() || !root->is_string()) return fail_with("备份目录异常");
  const std::string root_name = root->get<std::string>();
  auto root_path = open_granted_root(ctx, root_name);
  if (!root_path) return root_path.take_error();
  std::optional<std::string> path;
  // A missing path, or one that is not text, goes on as nullopt; if that parses to no names at
  // all, is_restorable_target refuses it.
  if (auto it = record.find("path"); it != record.end() && it->is_string()) path = it->get<std::string>();
  auto relative = parse_relative_path(path);
  if (!relative) return relative.take_error();
  // The record is a plain file: it may only name what a quarantine or a reset backs up.
  if (!is_restorable_target(root_name, *relative)) return fail_with("备份路径异常");
  // Here the target may be missing, which is the usual case after a quarantine removed it.
  auto target = resolve_in_root(*root_path, *relative, true);
  if (!target) return target.take_error();
  return ModificationTarget{root_name, std::move(*root_path), std::move(*relative), std::move(*target)};
}

// The caller holds the context lock and has checked the grant under it; nothing here looks at the
// grant.
Result<json> make_directory_locked(const ResolvedTarget& target) {
  std::error_code ec;
  const bool existed = target.folder.kind(target.name, ec) == platform::NodeKind::Directory;
  if (!existed) {
    target.folder.make_folder(target.name, 0755, ec);
    // A failed creation is accepted if a directory stands there by now, as when the game made it
    // between the two looks.
    if (ec && target.folder.kind(target.name, ec) != platform::NodeKind::Directory) return fail_with("无法创建目录");
  }
  return json{{"alreadyExisted", existed}, {"created", !existed}, {"path", utf8_text(target.path)}};
}

Result<ModificationTarget> validate_modification(LocalOperationContext& ctx, const LocalOperationRequest& request) {
  auto relative = parse_relative_path(request.path);
  if (!relative) return relative.take_error();
  // Also protects the calls of front() and back() below, which need at least one name.
  if (relative->names.empty()) return fail_with("不能修改授权根目录");
  auto root = open_granted_root(ctx, request.root);
  if (!root) return root.take_error();
  const std::string& op = request.operation;
  // A directory to be created may be missing; the other operations need a target that already
  // exists.
  auto target = resolve_in_root(*root, *relative, op == "create_directory");
  if (!target) return target.take_error();
  // An omitted root is treated as the game folder by the rules below, and that name also goes into
  // the backup record.
  const std::string root_name = request.root.value_or("game");
  const bool game = root_name == "game";
  if (op == "reset_config") {
    if (!game || !names_are(*relative, {"settings", "game-settings.json"}))
      return fail_with("仅支持备份后重置游戏的 game-settings.json");
  } else if (op == "create_directory") {
    if (!game || !(names_are(*relative, {"mods"}) || names_are(*relative, {"settings"})))
      return fail_with("仅支持创建游戏 mods 或 settings 目录");
  } else if (op == "quarantine_file") {
    // For the game folder the first name must be "mods": mods/a.zip passes, while a.zip has
    // "a.zip" as its first name and is refused.
    if (!is_writable_root(root_name) || !is_zip_name(relative->names.back()) ||
        (game && relative->names.front() != "mods"))
      return fail_with("仅支持隔离游戏模组或下载目录中的 ZIP 文件");
  } else {
    // restore_backup ends here too, as its target comes from the backup's record through
    // resolve_backup_target and not from the request's path.
    return fail_with("此修改操作不受支持");
  }
  return ModificationTarget{root_name, std::move(*root), std::move(*relative), std::move(*target)};
}

Result<std::string> add_pending_operation(LocalOperationContext& ctx, std::string_view grant,
                                          PendingLocalOperation pending) {
  auto id = ctx.new_id ? ctx.new_id() : new_operation_id();
  if (!id) return id.take_error();
  pending.sequence = ++next_sequence;
  std::lock_guard lock(ctx.lock());
  LocalAuthorization& a = ctx.authorization();
  // Hashing may have taken a while. Checking under the same lock as the insertion keeps a
  // withdrawn grant from gaining a new entry.
  if (!a.enabled || a.grant != grant || a.generation != pending.generation)
    return Error{std::string(kGrantStoppedText)};
  a.pending[*id] = std::make_shared<PendingLocalOperation>(std::move(pending));
  // The new entry is counted first, so going one over the limit drops one. The map is keyed by id,
  // which says nothing about age, so the lowest sequence is looked for; confirming the dropped id
  // then finds no proposal.
  if (a.pending.size() > kPendingLimit) {
    auto oldest = std::min_element(a.pending.begin(), a.pending.end(), [](const auto& x, const auto& y) {
      return x.second->sequence < y.second->sequence;
    });
    a.pending.erase(oldest);
  }
  return id;
}

Result<json> propose_local_modification(LocalOperationContext& ctx, std::string_view grant,
                                        const LocalOperationRequest& request, LocalMode mode,
                                        std::uint64_t generation) {
  const std::string& op = request.operation;
  if (op == "quarantine_file" || op == "reset_config") return propose_file_change(ctx, grant, request, generation);
  if (op == "restore_backup") return propose_restore(ctx, grant, request, generation);
  if (op == "create_directory") return create_directory(ctx, grant, request, mode, generation);
  // The executor passes on just the operations named above and environment_action, so that is what
  // remains here.
  return environment_action(ctx, grant, request, generation);
}

}  // namespace qel
