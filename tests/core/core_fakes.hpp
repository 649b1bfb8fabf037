/*
 * Lets a test run core code against substitutes and see in which order it called them.
 * FakeNeighbourSet::make() builds services that all point back to the set, so a call into one of
 * them becomes a line of text in the set's CallLog, and the order across services can be compared.
 * The fakes read the set's error texts, flag and hook at call time, and the callbacks from
 * ConfigFixtureEnv::make() read the fixture's flags the same way, so a test may change them after
 * make(). Both results keep a raw pointer to their maker, which must outlive them and stay at its
 * address.
 */
#pragma once
// Recording stand-ins for the subsystems the core calls, and a configuration environment
// in a temporary data folder with its own protection key.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/neighbours.hpp"
#include "core/private_file.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::testing {

// One ordered log of every call into the neighbours, shared by all fakes.
class CallLog {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  // Returns a copy taken under the lock, so a test can walk through it while other threads still
  // add entries.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct FakeNeighbourSet {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  // Optional extra work run inside each clean-up (e.g. probing locks).
  std::function<void(const std::string&)> during;
  std::string game_folder_error;  // non-empty: resolve_game_user_folder fails with it
  std::string launcher_error;     // non-empty: resolve_launcher_paths fails with it
  // The answer of startup_finished(), looked up on each call, so a test can flip it midway.
  bool finished_reveal = false;

  // Each call makes new service objects, but they share this set's log and settings.
  Neighbours make();
};

namespace detail {
struct Shared {
  FakeNeighbourSet* set;
  // The entry is added before the hook runs, so a hook that reads the log already finds the
  // current call there. The log's mutex is free again by then, so the hook may call add() or
  // calls() without a deadlock.
  void note(const std::string& what) {
    set->log->add(what);
    if (set->during) set->during(what);
  }
};
struct Dir final : GameDirectoryService {
  Shared s;
  explicit Dir(FakeNeighbourSet* set) : s{set} {}
  void cancel_own_directory_probe() override { s.note("cancel_own_directory_probe"); }
};
struct Join final : JoinService {
  Shared s;
  explicit Join(FakeNeighbourSet* set) : s{set} {}
  // Logged before the outcome is chosen, so a failing call leaves an entry too. On success cfg
  // must hold "offlineModsPath" as a string, because indexing a const json object does not create
  // a missing key.
  Result<std::filesystem::path> resolve_game_user_folder(const nlohmann::json& cfg) override {
    s.note("resolve_game_user_folder");
    if (!s.set->game_folder_error.empty()) return Error{s.set->game_folder_error};
    return std::filesystem::path(cfg["offlineModsPath"].get<std::string>());
  }
  Result<LauncherPaths> resolve_launcher_paths(const nlohmann::json&, const std::string&) override {
    s.note("resolve_launcher_paths");
    if (!s.set->launcher_error.empty()) return Error{s.set->launcher_error};
    return LauncherPaths{};
  }
};
struct Beammp final : BeammpAccountService {
  Shared s;
  explicit Beammp(FakeNeighbourSet* set) : s{set} {}
  void clear_beammp_auth_cache() override { s.note("clear_beammp_auth_cache"); }
};
struct Ai final : AiService {
  Shared s;
  explicit Ai(FakeNeighbourSet* set) : s{set} {}
  void cancel_account_tasks() override { s.note("cancel_account_tasks"); }
};
struct AiLocal final : AiLocalService {
  Shared s;
  explicit AiLocal(FakeNeighbourSet* set) : s{set} {}
  Result<nlohmann::json> set_local_authorization(std::string_view owner, bool enabled,
                                                 const std::map<std::string, std::filesystem::path>& roots,
                                                 std::string_view) override {
    // The entry carries the owner, the switch and the number of roots, not the roots themselves.
    // An empty owner, false and an empty map give "set_local_authorization(,off,0)", the text
    // switch_cleanup_calls() expects.
    s.note("set_local_authorization(" + std::string(owner) + "," + (enabled ? "on" : "off") + "," +
           std::to_string(roots.size()) + ")");
    return Error{"ignored by callers"};
  }
};
struct Shell final : ShellControl {
  Shared s;
  explicit Shell(FakeNeighbourSet* set) : s{set} {}
  void set_autostart(bool on) override { s.note(on ? "autostart(on)" : "autostart(off)"); }
  bool startup_finished() const override { return s.set->finished_reveal; }
  // The two accent calls go straight to the log, so the `during` hook does not run for them.
  void clear_main_window_accent() override { s.set->log->add("clear_main_window_accent"); }
  void enable_main_window_blur_accent() override { s.set->log->add("enable_main_window_blur_accent"); }
};
}  // namespace detail

inline Neighbours FakeNeighbourSet::make() {
  Neighbours n;
  n.game_directory = std::make_shared<detail::Dir>(this);
  n.join = std::make_shared<detail::Join>(this);
  n.beammp = std::make_shared<detail::Beammp>(this);
  n.ai = std::make_shared<detail::Ai>(this);
  n.ai_local = std::make_shared<detail::AiLocal>(this);
  n.shell = std::make_shared<detail::Shell>(this);
  return n;
}

// The account switch clean-ups, in their required order.
inline const std::vector<std::string>& switch_cleanup_calls() {
  // These texts must match what the fakes pass to note() character for character; a changed entry
  // there needs the same change here.
  static const std::vector<std::string> calls = {"cancel_account_tasks", "set_local_authorization(,off,0)",
                                                 "cancel_own_directory_probe", "clear_beammp_auth_cache"};
  return calls;
}

// A data folder with config.json handling that uses a protection key of its own.
struct ConfigFixtureEnv {
  TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path key_file = dir.path() / "keys" / "user.key";
  bool folder_available = true;
  bool protect_fails = false;
  bool write_fails = false;
  std::vector<std::string> log_lines;

  ConfigEnv make() {
    ConfigEnv env = ConfigEnv::for_data_dir(dir.path());
    env.user_config_folder_available = [this] { return folder_available; };
    env.protect = [this](std::string_view plain) -> Result<std::string> {
      if (protect_fails) return Error{"no key"};
      // The "keys" folder does not exist in a new fixture, so it is made before the key file is
      // needed. Repeating this is harmless when the folder is already there.
      std::filesystem::create_directories(key_file.parent_path());
      if (auto out = dpapi_protect(plain, key_file)) return *out;
      return Error{"protect failed"};
    };
    env.unprotect = [this](std::string_view b64) -> Result<std::string> {
      if (auto out = dpapi_unprotect(b64, key_file)) return *out;
      return Error{"unprotect failed"};
    };
    env.log_startup = [this](std::string_view line) { log_lines.emplace_back(line); };
    // Keeps the writer that for_data_dir() supplied before the member is replaced; calling
    // env.write_file from inside the wrapper could end up calling the wrapper itself.
    auto real_write = env.write_file;
    env.write_file = [this, real_write](const std::filesystem::path& p, std::string_view bytes) -> Status {
      // Fails before the real writer is reached, so a config.json already in the folder keeps its
      // bytes.
      if (write_fails) return Error{"无法替换保存文件，原数据已保留，请检查权限或文件占用"};
      return real_write(p, bytes);
    };
    return env;
  }
  std::filesystem::path config_path() const { return dir.path() / "config.json"; }
};

}  // namespace qel::testing
