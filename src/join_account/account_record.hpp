#pragma once
// The player's BeamMP login: where its protected record lives, how it is read, written and
// forgotten, the process-wide login cache, and which login may be used right now.
//
// A login is tied to one account scope: the site account's uid plus a hash of the uid and
// the launcher installation (launcher path and working directory). A record written for one
// scope is never offered for another.
//
// Lock rule: the login-cache lock is held only to compare, copy, replace or empty the cached
// login, never across file, protection, network or process work. Where the join state lock
// is also needed it is taken first.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// One usable BeamMP login, in memory only.
struct BeamMpAuthorization {
  std::string key;       // always passes is_valid_beammp_key
  std::string username;  // at most 80 characters, may be empty
  std::string scope;
  std::uint64_t verified_at_ms = 0;
  bool saved = false;
  bool operator==(const BeamMpAuthorization&) const = default;
};

struct BeammpRecordLocation {
  std::string scope;  // uid ":" 64 hex
  std::filesystem::path path;
};

inline constexpr std::size_t kBeammpRecordMaxBytes = 32000;
inline constexpr std::size_t kBeammpUsernameMaxChars = 80;
inline constexpr std::string_view kLegacyMarkerText = "Legacy import explicitly disabled for this owner and launcher.";
inline constexpr std::string_view kJoinBusyForgetText = "请先取消正在进行的进服，再清除授权";

// The process-wide BeamMP login cache. It doubles as the core's hook that drops it on an
// account or installation change.
class BeammpLoginCache final : public BeammpAccountService {
 public:
  // The held cache lock with the cached login.
  class Guard {
   public:
    std::optional<BeamMpAuthorization>& login() { return cache_->login_; }

   private:
    friend class BeammpLoginCache;
    explicit Guard(BeammpLoginCache* c) : cache_(c), lock_(c->mutex_) {}
    BeammpLoginCache* cache_;
    std::unique_lock<std::mutex> lock_;
  };
  Guard lock_beammp_login_state() { return Guard(this); }

  // A copy of the cached login when it belongs to `scope` (byte for byte).
  std::optional<BeamMpAuthorization> cached_for(std::string_view scope);
  void replace(BeamMpAuthorization login);
  void clear_beammp_auth_cache() override;

 private:
  std::mutex mutex_;
  std::optional<BeamMpAuthorization> login_;
};

// What the account functions need from the rest of the client; tests fill in their own.
struct BeammpAccountEnv {
  std::filesystem::path data_dir;
  std::shared_ptr<AccountState> account;
  std::shared_ptr<BeammpLoginCache> cache;
  // The configuration read afresh from config.json.
  std::function<nlohmann::json()> load_config;
  // The launcher `cfg` means and its working directory; when it names none, the launcher
  // beside the download folder (the join's own rule), or the join's sentence.
  std::function<Result<LauncherPaths>(const nlohmann::json& cfg)> resolve_launcher_paths;
  // True while a join is being prepared or waits for the game.
  std::function<bool()> join_in_progress;
  // Whether the game runs; a failed scan is an error.
  std::function<Result<bool>()> game_process_running;
  // Key file of the protected storage; empty: the current user's.
  std::filesystem::path protection_key_file;
  std::function<std::uint64_t()> now_ms;

  std::optional<std::string> protect(std::string_view bytes) const;
  std::optional<std::string> unprotect(std::string_view base64_text) const;
};

// 8 to 2048 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_beammp_key(std::string_view bytes);

// The launcher checks on the current configuration, the download folder's parent standing in
// for an unset launcher path.
Result<LauncherPaths> beammp_launcher_paths(const BeammpAccountEnv& env);
// Scope and record path of the current account and launcher installation, or the sentence
// of the signed-out account or of the launcher checks.
Result<BeammpRecordLocation> beammp_account_record_location(const BeammpAccountEnv& env);
// The same for the older scheme whose hash also covered the download folder.
Result<BeammpRecordLocation> legacy_beammp_account_record_location(const BeammpAccountEnv& env);
// The marker beside a record that stops the older scheme from being read.
std::filesystem::path legacy_marker_path(const std::filesystem::path& record_path);

// The record at `path` when it was written for `expected_scope`, answered under
// `current_scope` with saved true; nothing for any damaged, oversized or foreign record.
std::optional<BeamMpAuthorization> load_beammp_account_record(const BeammpAccountEnv& env,
                                                              const std::filesystem::path& path,
                                                              std::string_view expected_scope,
                                                              std::string_view current_scope);
// The compact record text (keys in ascending order) for a key already protected.
std::string beammp_account_record_text(std::string_view scope, std::string_view protected_key,
                                       std::string_view username, std::uint64_t verified_at_ms);
// Writes the record of a key already protected at `path`, privately and atomically.
Status write_beammp_account_record(const BeammpAccountEnv& env, const std::filesystem::path& path,
                                   std::string_view scope, std::string_view protected_key, std::string_view username,
                                   std::uint64_t verified_at_ms);
// The login's record at the current location, when the login belongs to it.
Status save_beammp_account_record(const BeammpAccountEnv& env, const BeamMpAuthorization& login);
Status forget_beammp_account_record(const BeammpAccountEnv& env);

std::optional<BeamMpAuthorization> current_beammp_authorization(const BeammpAccountEnv& env);
// {authorized, gameRunning, reason, saved, username}
nlohmann::json beammp_account_status(const BeammpAccountEnv& env);

// Page commands (synchronous).
nlohmann::json join_account_status(const BeammpAccountEnv& env);
Result<nlohmann::json> join_account_forget(const BeammpAccountEnv& env);

}  // namespace qel
