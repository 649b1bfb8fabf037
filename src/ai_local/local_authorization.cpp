#include "ai_local/local_authorization.hpp"

#include "core/app_dirs.hpp"
#include "core/private_file.hpp"
#include "join/processes.hpp"
#include "platform/file_info.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

nlohmann::json status_of(const LocalAuthorization& a) {
  nlohmann::json roots = nlohmann::json::object();
  for (const auto& [name, path] : a.roots) roots[name] = utf8_text(path);
  return {{"enabled", a.enabled},
          {"grant", a.grant},
          {"generation", a.generation},
          {"roots", roots},
          {"mode", local_mode_name(a.mode)}};
}

void switch_off(LocalAuthorization& a) {
  a.enabled = false;
  a.owner_uid.clear();
  a.mode = LocalMode::Read;
  a.grant.clear();
  a.roots.clear();
  a.root_ids.clear();
}

// The folders the roots lead to now, pinned by the grant.
std::map<std::string, RootIdentity> identities_of(const LocalRoots& roots) {
  std::map<std::string, RootIdentity> out;
  for (const auto& [name, path] : roots) {
    std::error_code ec;
    const platform::FileStatus st = platform::status_of_path(path, ec);
    if (!ec && st.is_directory) out[name] = RootIdentity{st.device, st.inode};
  }
  return out;
}

}  // namespace

std::string_view local_mode_name(LocalMode mode) {
  switch (mode) {
    case LocalMode::Workspace: return "workspace";
    case LocalMode::Full: return "full";
    case LocalMode::Read: break;
  }
  return "read";
}

std::optional<LocalMode> local_mode_from_name(std::string_view name) {
  if (name == "read") return LocalMode::Read;
  if (name == "workspace") return LocalMode::Workspace;
  if (name == "full") return LocalMode::Full;
  return std::nullopt;
}

LocalOperationContext& local_operation_context() {
  static LocalOperationContext& context = []() -> LocalOperationContext& {
    static LocalOperationContext made(app_data_dir() / "ai-repair-backups");
    made.game_running = [] { return join::game_process_running(platform::walk_processes); };
    return made;
  }();
  return context;
}

Result<std::string> new_operation_id() {
  auto id = random_id();
  if (!id) return Error{std::string(kNoOperationIdText)};
  return id;
}

namespace {

// The change itself, with the lock held.
Result<nlohmann::json> set_locked(LocalOperationContext& ctx, std::string_view owner_uid, bool enabled,
                                  const LocalRoots& roots, std::map<std::string, RootIdentity> root_ids,
                                  LocalMode mode) {
  LocalAuthorization& a = ctx.authorization();
  a.generation += 1;
  a.enabled = enabled;
  a.pending.clear();
  a.owner_uid = std::string(owner_uid);
  if (enabled) {
    auto grant = ctx.new_id ? ctx.new_id() : new_operation_id();
    if (!grant) {
      // No grant without a token: access stays fully off.
      switch_off(a);
      return grant.take_error();
    }
    a.mode = mode;
    a.grant = std::move(*grant);
    a.roots = roots;
    a.root_ids = std::move(root_ids);
  } else {
    switch_off(a);
  }
  return status_of(a);
}

}  // namespace

Result<nlohmann::json> set_local_authorization(LocalOperationContext& ctx, std::string_view owner_uid, bool enabled,
                                               const LocalRoots& roots, LocalMode mode) {
  // The folders are looked at before the lock is taken: it guards fields, not disk work.
  auto root_ids = enabled ? identities_of(roots) : std::map<std::string, RootIdentity>{};
  std::lock_guard lock(ctx.lock());
  return set_locked(ctx, owner_uid, enabled, roots, std::move(root_ids), mode);
}

void revoke_local_authorization(LocalOperationContext& ctx) {
  (void)set_local_authorization(ctx, "", false, {}, LocalMode::Read);
}

bool revoke_matching_grant(LocalOperationContext& ctx, std::string_view grant) {
  std::lock_guard lock(ctx.lock());
  const LocalAuthorization& a = ctx.authorization();
  if (!a.enabled || a.grant != grant) return false;
  (void)set_locked(ctx, "", false, {}, {}, LocalMode::Read);
  return true;
}

Status check_local_owner(LocalOperationContext& ctx, const AccountState& account) {
  auto current = account.current_account();
  if (!current) return current.take_error();
  std::lock_guard lock(ctx.lock());
  if (ctx.authorization().owner_uid != current->uid) return Error{std::string(kLocalOwnerChangedText)};
  return {};
}

Status check_local_grant(LocalOperationContext& ctx, std::string_view grant, std::uint64_t generation) {
  std::lock_guard lock(ctx.lock());
  const LocalAuthorization& a = ctx.authorization();
  if (!a.enabled || a.grant != grant || a.generation != generation) return Error{std::string(kGrantStoppedText)};
  return {};
}

std::function<Status()> grant_still_valid(LocalOperationContext& ctx, std::string grant, std::uint64_t generation) {
  return [&ctx, grant = std::move(grant), generation] { return check_local_grant(ctx, grant, generation); };
}

Result<nlohmann::json> LocalAccess::set_local_authorization(std::string_view owner_uid, bool enabled,
                                                            const std::map<std::string, std::filesystem::path>& roots,
                                                            std::string_view mode) {
  return qel::set_local_authorization(ctx_, owner_uid, enabled, roots,
                                      local_mode_from_name(mode).value_or(LocalMode::Read));
}

}  // namespace qel
