/*
 * Reports the state of the local grant as JSON and applies a request to switch it on or off. Both
 * functions work out the scope id from the discovered roots they are handed, so an id the caller
 * got from a status can be compared when access is enabled later.
 */
#include "ai_local/local_commands.hpp"

#include "ai_local/local_scope.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

nlohmann::json local_access_status(LocalOperationContext& ctx, const LocalRoots& discovered) {
  const std::string scope_id = local_scope_id(discovered);
  std::lock_guard lock(ctx.lock());
  const LocalAuthorization& a = ctx.authorization();
  nlohmann::json roots = nlohmann::json::object();
  for (const auto& [name, path] : a.enabled ? a.roots : discovered) roots[name] = utf8_text(path);
  return {{"enabled", a.enabled},       {"mode", local_mode_name(a.mode)},
          {"generation", a.generation}, {"grant", a.enabled ? a.grant : std::string()},
          {"roots", std::move(roots)},  {"scopeId", scope_id}};
}

Result<nlohmann::json> set_local_access(LocalOperationContext& ctx, const AccountState& account,
                                        const LocalRoots& discovered, bool enabled, const std::string& scope_id_input,
                                        const std::optional<std::string>& mode) {
  const std::string scope_id = local_scope_id(discovered);
  // Stays empty when switching off, which needs neither a matching scope id nor a signed-in
  // account.
  std::string owner;
  if (enabled) {
    // Without this match, the user could grant a different set of folders than the one the status
    // had shown.
    if (scope_id != scope_id_input) return Error{"授权目录已变化，请重新查看范围"};
    auto current = account.current_account();
    if (!current) return current.take_error();
    owner = current->uid;
  }
  const auto chosen = local_mode_from_name(mode.value_or("workspace"));
  if (!chosen) return Error{"未知本机权限模式"};
  auto status = set_local_authorization(ctx, owner, enabled, discovered, *chosen);
  if (!status) return status.take_error();
  (*status)["scopeId"] = scope_id;
  return status;
}

}  // namespace qel
