#pragma once
// The assistant's grant of local access: one record behind one lock, switched on for the
// signed-in site account and switched off by the account switch, set_config, the launcher and
// folder choices and quitting. It lives only in memory and ends with the process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "core/neighbours.hpp"
#include "platform/result.hpp"

namespace qel {

enum class LocalMode : std::uint8_t { Read = 0, Workspace = 1, Full = 2 };
// "read", "workspace", "full".
std::string_view local_mode_name(LocalMode mode);
std::optional<LocalMode> local_mode_from_name(std::string_view name);

// Root name (`downloads`, `game`, `launcher`) to its absolute folder, in byte order of names.
using LocalRoots = std::map<std::string, std::filesystem::path>;

// Which folder a granted root was when access was switched on (device and inode). A root whose
// path now leads elsewhere (a parent swapped for a link, the folder replaced) is refused.
struct RootIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const RootIdentity&) const = default;
};

// A modification waiting for the user's confirmation; every change of the grant drops them.
struct PendingLocalOperation;
// The fixed programs of the environment actions and the device query.
struct EnvironmentPrograms;

inline constexpr std::string_view kGrantStoppedText = "本机诊断授权已关闭或已变化，操作已停止";
inline constexpr std::string_view kLocalOwnerChangedText = "本机授权所属账号已变化";
inline constexpr std::string_view kNoOperationIdText = "无法创建操作标识";

struct LocalAuthorization {
  std::uint64_t generation = 0;
  bool enabled = false;
  std::string owner_uid;
  LocalMode mode = LocalMode::Read;
  std::string grant;
  LocalRoots roots;
  std::map<std::string, RootIdentity> root_ids;  // of the roots that could be looked at when granted
  std::map<std::string, std::shared_ptr<PendingLocalOperation>> pending;
};

// 32 lower-case hex digits from the system's random generator, or kNoOperationIdText.
Result<std::string> new_operation_id();

// The one context of the local operations.
class LocalOperationContext {
 public:
  // Answers whether the game runs, or the sentence of a failed check.
  using GameRunningHook = std::function<Result<bool>()>;

  explicit LocalOperationContext(std::filesystem::path repair_backup_dir)
      : new_id(new_operation_id), repair_backup_dir_(std::move(repair_backup_dir)) {}

  const std::filesystem::path& repair_backup_dir() const { return repair_backup_dir_; }
  // The lock of the grant; the operations take it to read or change `authorization()`.
  std::mutex& lock() { return mutex_; }
  LocalAuthorization& authorization() { return authorization_; }

  GameRunningHook game_running;
  // Where grant tokens come from (tests make it fail).
  std::function<Result<std::string>()> new_id;
  // What the environment actions and the device query run; null: the system's own table.
  std::shared_ptr<const EnvironmentPrograms> programs;
  // Bytes available on a folder's volume; null: the system's answer (tests fake the space).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Called where a confirmation looks at its target ("confirm": before the first digest;
  // "backup": after the backup, before the last digest; "change": just before the change);
  // tests change the world there.
  std::function<void(std::string_view step)> before_step;

 private:
  std::filesystem::path repair_backup_dir_;
  std::mutex mutex_;
  LocalAuthorization authorization_;
};

// The process's context, created on first use (with `ai-repair-backups` in the data folder);
// concurrent first uses get the same one.
LocalOperationContext& local_operation_context();

// Switches the grant on (a new grant token, the given roots and mode) or off; every call
// starts a new generation and drops the pending operations. Answers the status object
// {enabled, grant, generation, roots, mode}. A grant token that cannot be made leaves access
// off and answers kNoOperationIdText.
Result<nlohmann::json> set_local_authorization(LocalOperationContext& ctx, std::string_view owner_uid, bool enabled,
                                               const LocalRoots& roots, LocalMode mode);
void revoke_local_authorization(LocalOperationContext& ctx);
// Switches access off only when `grant` is the current grant; otherwise nothing changes.
bool revoke_matching_grant(LocalOperationContext& ctx, std::string_view grant);

// The grant belongs to the signed-in account.
Status check_local_owner(LocalOperationContext& ctx, const AccountState& account);
// The presented grant is the current one, at the generation the operation captured.
Status check_local_grant(LocalOperationContext& ctx, std::string_view grant, std::uint64_t generation);
// check_local_grant bound to its arguments, for work that checks again later.
std::function<Status()> grant_still_valid(LocalOperationContext& ctx, std::string grant, std::uint64_t generation);

// What the account keeper, set_config and quitting call: switches the real grant off.
class LocalAccess final : public AiLocalService {
 public:
  explicit LocalAccess(LocalOperationContext& ctx) : ctx_(ctx) {}
  Result<nlohmann::json> set_local_authorization(std::string_view owner_uid, bool enabled,
                                                 const std::map<std::string, std::filesystem::path>& roots,
                                                 std::string_view mode) override;
  LocalOperationContext& context() { return ctx_; }

 private:
  LocalOperationContext& ctx_;
};

}  // namespace qel
