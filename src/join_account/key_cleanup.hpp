#pragma once
// The launcher's rotated key: collecting it from the launcher's `key` file into the join's
// launcher authorization context, the account record and the login cache, and removing the
// launcher's file once neither the game nor the launcher runs, only while it is exactly the
// file that was registered for clean-up in a protected record beside the account record.
#include <chrono>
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

#include "join_account/account_record.hpp"
#include "platform/file_handle.hpp"
#include "platform/folder_file.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::size_t kCleanupRecordMaxBytes = 16384;
inline constexpr std::size_t kKeyFileReadCap = 2049;
inline constexpr std::size_t kCleanupMonitorMaxEntries = 8;

// The join's launcher authorization context.
struct LauncherAuthorizationContext {
  std::string key;
  std::string expected_username;
  std::string scope;
  std::uint64_t verified_at_ms = 0;
  bool saved = false;
  std::filesystem::path record_path;
  std::filesystem::path key_path;  // the launcher working directory joined with "key"
  std::optional<std::string> start_content;
  std::optional<std::string> collected_content;
};

struct KeyCleanupEnv {
  BeammpAccountEnv account;
  // Whether at least one BeamMP launcher runs; a scan that could not see everything fails.
  std::function<Result<bool>()> launcher_running;
};

// Device, inode and birth time of an open file as five unsigned 32-bit decimals joined by
// ":" (device, inode high, inode low, birth high, birth low; birth in 100 ns units since
// 1601, 0 when the file system does not keep it), or "无法核对授权身份".
Result<std::string> file_identity_string(const platform::FileHandle& file);

// True only when both scans answered and neither the game nor a launcher runs.
bool game_and_launcher_stopped(const KeyCleanupEnv& env);
// hex.dpapi.json -> hex.dpapi.runtime-owner
std::filesystem::path cleanup_record_path(const std::filesystem::path& record_path);

// Records the key file's identity and the digest of `content` for a later clean-up. Does
// nothing when the same registration is already on record.
Status register_launcher_key_cleanup(const KeyCleanupEnv& env, const std::filesystem::path& key_path,
                                     const std::filesystem::path& record_path, std::string_view scope,
                                     std::string_view content);
// Deletes the key file and its clean-up record when the record matches the file exactly;
// false when anything does not match (nothing is touched then).
Result<bool> cleanup_launcher_key_file(const KeyCleanupEnv& env, const std::filesystem::path& key_path,
                                       const std::filesystem::path& record_path, std::string_view scope);
// Before a launcher start: the clean-up of `working_directory`/key when nothing runs.
Status cleanup_launcher_key_if_idle(const KeyCleanupEnv& env, const std::filesystem::path& working_directory);
// "无法安全清理运行授权，原文件保留" unless the open file's name is removed.
Status delete_file_by_handle(const platform::FolderFile& file);

// How the clean-up tasks start and wait (tests move time themselves).
struct CleanupTiming {
  std::function<void(std::function<void()>)> spawn;  // starts a detached task
  std::function<void(std::chrono::milliseconds)> sleep;
  static CleanupTiming real();
};

// At most 8 launcher key files watched until game and launcher have stopped. A clean-up that
// fails is tried again 20 s later, after game and launcher are seen stopped twice again, with
// no limit, until it succeeds: the key file never stays behind. Those retries run on one task
// of their own, so that failing clean-ups never take the places new joins' files need. Its
// tasks use it until they end: it lives as long as the process (tests keep it until their
// tasks end).
class KeyCleanupMonitor {
 public:
  KeyCleanupMonitor(KeyCleanupEnv env, CleanupTiming timing);
  // Watches the context's key file, or updates the watch; the monitor's sentence when full.
  Status monitor_runtime_authorization(const LauncherAuthorizationContext& context);
  std::size_t entries();

  static constexpr std::chrono::seconds kPoll{5};
  static constexpr std::chrono::seconds kRetry{20};

 private:
  struct Watch {
    std::filesystem::path record_path;
    std::string scope;
    bool retrying = false;  // its clean-up failed: the retry task has it
  };
  void launcher_key_cleanup_task(const std::filesystem::path& key_path);
  void retry_failed_cleanups();
  // A clean-up attempt for a watched file; false when it failed (the watch then stays).
  bool clean_up(const std::filesystem::path& key_path);
  void stopped_twice();

  KeyCleanupEnv env_;
  CleanupTiming timing_;
  std::mutex mutex_;
  std::map<std::filesystem::path, Watch> watches_;
  bool retry_task_running_ = false;
};

// What a collection works on: the live join's fields, held under the join state lock.
struct RotationTarget {
  std::string_view request_id;
  const std::filesystem::path& game_root;
  std::string& warning;
  std::optional<LauncherAuthorizationContext>& rotation;
};

struct RotationEnv {
  KeyCleanupEnv cleanup;
  // The helper's status file of a game user folder (null when there is none).
  std::function<nlohmann::json(const std::filesystem::path& game_root)> read_join_status;
  KeyCleanupMonitor* monitor = nullptr;
};

// Before a launcher starts in `working_directory`, and when a join finds it running: a key
// file already there (left by an earlier launcher run, perhaps readable by others and perhaps
// already held open by one) is replaced by a new owner-only file with the same bytes and
// modification time. The launcher then rewrites the new file, which nothing opened before
// this call can read. A clean-up registration the old file had beside the current account
// record moves to the new file, so the key still goes once game and launcher have stopped.
// The bytes the file held; nothing when there was no file.
Result<std::optional<std::string>> renew_launcher_key_file(const KeyCleanupEnv& env,
                                                           const std::filesystem::path& working_directory);

// How the join found the launcher: running already (opened by the player, or left by an
// earlier join), or started by this join itself, its key file renewed just before.
enum class LauncherRun { AlreadyRunning, JustStarted };

// The starting point of the rotated-key collection for the saved `login`: a key file left
// while game and launcher are stopped is cleaned up first; a key file present is read (at
// most kKeyFileReadCap bytes, its start content) and restricted to its owner. Beside a
// launcher that was already running it is also renewed (renew_launcher_key_file), its
// clean-up registration kept.
Result<LauncherAuthorizationContext> launcher_authorization_context(const KeyCleanupEnv& env,
                                                                    const BeamMpAuthorization& login,
                                                                    const std::filesystem::path& working_directory,
                                                                    LauncherRun run);

// Takes over a key the launcher rotated; reports only through `target.warning`.
void collect_rotated_authorization(const RotationEnv& env, RotationTarget target);

}  // namespace qel
