#pragma once
// The client's settings: one JSON object `Cfg` with 22 known keys, kept in memory behind
// the configuration lock and stored as config.json (indented by two, sorted keys, the login
// token protected) in the data folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "core/events.hpp"
#include "core/neighbours.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::string_view kConfigFileName = "config.json";

// Bounds of one value that a page stores: deep enough for the lists and maps the pages keep,
// large enough for a background picture's data URL (the largest value, see
// config_value_max_bytes). The file itself is read up to its cap, and every value at its own
// limit together still fits under that cap: a value's size counts it as the file holds it,
// indented.
inline constexpr std::size_t kConfigValueMaxDepth = 32;
inline constexpr std::size_t kConfigValueMaxBytes = 16 * 1024 * 1024;
inline constexpr std::uintmax_t kConfigFileMaxBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kConfigValueTooDeepText = "设置值嵌套过深，未保存";
inline constexpr std::string_view kConfigValueTooLargeText = "设置值过大，未保存";
inline constexpr std::string_view kConfigTooLargeText = "设置总量超过上限，未保存；请删减较大的设置";
inline constexpr std::string_view kConfigNotKeptText =
    "原设置文件无法读取，且无法保留其副本，未保存；请检查权限和磁盘空间";
// Where a config.json that does not read as a configuration is kept before anything is saved
// over it; when that name is taken, config.json.bad.2, .3, ... (a kept copy is never replaced).
inline constexpr std::string_view kUnreadableConfigCopyName = "config.json.bad";

// Where the configuration lives and how it is protected and written. The default
// (`ConfigEnv::for_data_dir`) uses the real protected storage and private saves; tests
// swap single functions.
struct ConfigEnv {
  std::filesystem::path data_dir;
  // True when the roaming or the local application-data folder is available.
  std::function<bool()> user_config_folder_available;
  // Protects a token; returns the base64 text that follows "dpapi:".
  std::function<Result<std::string>(std::string_view plain)> protect;
  // Reverses `protect` on the base64 text; fails on bad base64, foreign key or non-UTF-8.
  std::function<Result<std::string>(std::string_view base64)> unprotect;
  // Private atomic save (temporary file, flush, rename; refuses links).
  std::function<Status(const std::filesystem::path&, std::string_view)> write_file;
  // One line into startup.log.
  std::function<void(std::string_view)> log_startup;

  static ConfigEnv for_data_dir(std::filesystem::path data_dir);
};

// The defaults, a new object with the 22 keys.
nlohmann::json default_config();
bool is_config_key(std::string_view key);
// Defaults overlaid with the known keys of config.json; never fails, takes no lock. A
// config.json over kConfigFileMaxBytes is told by its size, never read, and moved to a kept
// copy; so is one that is no regular file.
nlohmann::json load_config(const ConfigEnv& env);
// Writes exactly `cfg` (token protected) to config.json; does not touch the in-memory Cfg.
// A text the client could not read back (over kConfigFileMaxBytes) is refused, and a stored
// file that does not read as a configuration is moved to a kept copy first (when that fails,
// nothing is saved).
Status save_config(const ConfigEnv& env, const nlohmann::json& cfg);
// The largest size a page may store under `key`, counted as written into config.json.
std::size_t config_value_max_bytes(std::string_view key);
// A value a page may store under `key`: within kConfigValueMaxDepth and the key's size.
Status check_config_value(std::string_view key, const nlohmann::json& value);
// The copy the pages may see: everything but authToken.
nlohmann::json config_for_page(const nlohmann::json& cfg);

// The in-memory `Cfg` and its lock.
class ConfigStore {
 public:
  explicit ConfigStore(ConfigEnv env);  // holds default_config until load/reload

  const ConfigEnv& env() const { return env_; }

  // Holds the configuration lock for as long as it lives. Nothing may take the
  // configuration lock while holding another lock (the account lock included).
  class Locked {
   public:
    nlohmann::json& value() { return store_->cfg_; }
    const nlohmann::json& value() const { return store_->cfg_; }
    void replace(nlohmann::json cfg) { store_->cfg_ = std::move(cfg); }
    const ConfigEnv& env() const { return store_->env_; }

   private:
    friend class ConfigStore;
    explicit Locked(ConfigStore* s) : store_(s), lock_(s->mutex_) {}
    ConfigStore* store_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked lock() { return Locked(this); }

  // A copy of the in-memory object.
  nlohmann::json snapshot();
  // reload_config: under the lock, replaces the in-memory object with load_config and
  // returns a copy.
  nlohmann::json reload();
  // Setup's first load: same as reload, result dropped.
  void load() { (void)reload(); }

 private:
  ConfigEnv env_;
  std::mutex mutex_;
  nlohmann::json cfg_;
};

// The page commands of the configuration. `get_config` reloads and returns the page copy.
nlohmann::json get_config(ConfigStore& store);
// Sets one key with every check, save, clean-up and event; returns the page copy or the
// sentence. On failure the file, the in-memory object and the events are unchanged.
Result<nlohmann::json> set_config(ConfigStore& store, AccountState& account, const Neighbours& neighbours,
                                  EventSink& events, std::string_view key, const nlohmann::json& value);

}  // namespace qel
