#pragma once
// What every part of a one-click join shares: the request file the in-game helper reads, the
// one live join (`JoinState`) behind the join state lock, the two process-wide flags, the
// join record lock, and the reads of the helper's status file.
//
// Lock order, never the other way round: configuration -> site account (a leaf: held only
// to copy its two fields) -> join state -> {join record, BeamMP login cache}. Nothing here
// takes the configuration lock, so the cancel path may run while a caller holds it
// (set_config and the account switch do).
#include <atomic>
#include <chrono>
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
#include "core/http.hpp"
#include "join/join_diagnostic.hpp"
#include "join_account/key_cleanup.hpp"
#include "join_account/loopback_channel.hpp"
#include "platform/result.hpp"

namespace qel::join {

inline constexpr std::string_view kJoinCancelledText = "已取消进服";
inline constexpr std::string_view kJoinRequestFileName = "qel-download-join.json";
inline constexpr std::string_view kJoinStatusFileName = "qel-download-join-status.json";
inline constexpr std::uint64_t kJoinWaitSeconds = 600;

// The request file <game user folder>/settings/qel-download-join.json as first written.
struct JoinRequest {
  std::optional<std::string> auth_endpoint;      // the loopback channel's address, or null
  std::optional<std::string> expected_username;  // the saved BeamMP login's name, or null
  std::uint64_t expires_at = 0;
  bool game_login_only = false;
  std::string host;
  std::string id;  // the join's request id
  std::string name;
  std::uint16_t port = 0;
  std::uint64_t required_mod_count = 0;
  bool use_current_login = false;
};

// The object written to the request file (`cancelled` false); keys ascending.
nlohmann::json join_request_json(const JoinRequest& request);
// Now + 600 s; exactly 600 when the clock reads before 1970 (now 0).
std::uint64_t join_deadline(std::uint64_t now_s);
// Writes `request` compact to <game_root>/settings/qel-download-join.json, refusing a link
// there ("拒绝写入链接文件"); the old file stays on every failure.
Status write_join_request(const std::filesystem::path& game_root, const nlohmann::json& request);

// The loopback channel of a join: its address and the sending end of its stop signal.
struct JoinLoopback {
  std::string endpoint;
  LoopbackStopSender stop;
};

// The one live join, from the end of a successful preparation until it is taken.
struct JoinState {
  std::string request_id;
  std::filesystem::path game_root;
  std::string warning;         // the last problem with the launcher's rotated key; empty at set-up
  nlohmann::json request;      // the request file's object; edits set `cancelled` or `finished`
  std::uint64_t deadline = 0;  // Unix seconds
  // Present when the saved BeamMP login is handed over: dropping it ends the loopback channel.
  std::optional<JoinLoopback> loopback;
  // What the collection of the launcher's rotated key works with.
  std::optional<LauncherAuthorizationContext> rotation;
  // Set by the watch of the launcher this join started when it ended at once.
  std::shared_ptr<std::atomic<bool>> launcher_exited;
};

// What the join's shared state works with; tests pass their own clock and log.
struct JoinEnv {
  std::filesystem::path data_dir;
  std::shared_ptr<AccountState> account;
  std::function<std::uint64_t()> now_s;               // Unix seconds, 0 before 1970
  std::function<void(std::string_view)> log_startup;  // one line into startup.log
  std::function<std::string()> local_now;             // "YYYY-MM-DD HH:MM:SS"; unset: the system's
  // Takes over a key the launcher rotated (called with the join state lock held or the state
  // taken); nothing happens when empty.
  std::function<void(JoinState&)> collect_rotated;
  // Whether the game runs; a failed scan is an error.
  std::function<Result<bool>()> game_process_running;
  // The expiry task's wait and how it is started.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::function<void()>)> spawn;

  // The real clock and startup.log.
  static JoinEnv for_data_dir(std::filesystem::path data_dir, std::shared_ptr<AccountState> account);
};

class JoinShared {
 public:
  explicit JoinShared(JoinEnv env);
  JoinShared(const JoinShared&) = delete;
  JoinShared& operator=(const JoinShared&) = delete;

  // True while a preparation runs; two preparations racing for it let exactly one through
  // (exchange(true) answers false for the winner).
  std::atomic<bool> join_check_running{false};
  // Raised by every cancellation, cleared by each preparation as it starts.
  std::atomic<bool> join_cancel_requested{false};

  // Runs f(std::optional<JoinState>&) under the join state lock. Nothing under it may wait
  // for the network or a timer.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(state_);
  }
  // Replaces the live join; the previous one is dropped.
  void set_state(JoinState state);
  // Removes and returns the live join.
  std::optional<JoinState> take_state();

  // A live join exists or a preparation runs.
  bool join_in_progress();
  // "已取消进服" once a cancellation was requested.
  Status check_join_cancelled() const;
  // How a cancellation from outside the join (the directory probe's cancel) reaches a
  // preparation that is still running.
  void request_cancel() { join_cancel_requested.store(true); }

  // The join diagnostic record's start, merges and cancel, under the join record lock.
  JoinRecorder& record() { return record_; }
  std::mutex& record_lock() { return record_.join_record_lock(); }
  const JoinEnv& env() const { return env_; }

 private:
  JoinEnv env_;
  std::mutex state_mutex_;
  std::optional<JoinState> state_;
  JoinRecorder record_;
};

// The process-wide site client for the catalogue request, or "网络初始化失败".
Result<std::shared_ptr<HttpClient>> shared_client();

// The helper's status file in <game_root>/settings, parsed; null when it is missing,
// a link, a folder, hard-linked, over 131,072 bytes or not JSON.
nlohmann::json read_join_status_file(const std::filesystem::path& game_root);

// A status written at `at` (Unix seconds) is fresh while it is less than 8 s old; a future
// `at` counts as age 0, and every status is fresh while the clock reads before 1970.
bool status_is_fresh(std::uint64_t at, std::uint64_t now_s);
bool status_is_fresh(std::uint64_t at);

// Whole Unix seconds now; 0 before 1970.
std::uint64_t unix_time_s();

}  // namespace qel::join
