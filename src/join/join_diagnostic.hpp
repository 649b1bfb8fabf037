#pragma once
// The record of the last one-click join of the signed-in account
// (join-diagnostic-latest.json in the data folder), written by the join and read back by the
// diagnostics export, and the filter that keeps chat and login lines out of join texts.
#include <cstddef>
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
#include "core/redact.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::string_view kJoinDiagnosticFileName = "join-diagnostic-latest.json";
inline constexpr std::size_t kJoinDiagnosticMaxBytes = 131072;
inline constexpr std::string_view kJoinRecordTooLargeText = "进服记录超过容量限制";
inline constexpr std::string_view kExcludedLineText = "[聊天或认证内容已排除]";
inline constexpr std::string_view kJoinRecordNotice = "这是最近一次进服的记录快照，不代表导出时游戏仍处于该状态。";
inline constexpr std::string_view kJoinRecordSignedOutText = "未登录";
inline constexpr std::string_view kJoinRecordCancelMessage = "进服等待已取消或下载站退出；此前阶段保留。";
inline constexpr std::string_view kJoinRecordSaveFailedPrefix = "JOIN_DIAG 记录保存失败：";
inline constexpr std::size_t kJoinRecordEventsKept = 48;

// sha256_hex of the signed-in uid (the record's `owner`; no uid is stored), or the sign-in
// sentence when nobody is signed in.
Result<std::string> account_storage_key(const AccountState& account);

// The signed-in account's record: nothing when signed out, when the file is missing,
// unreadable, oversized or not JSON, or when its `schema` is not 1 or its `owner` is
// another account's. Never changes the file.
std::optional<nlohmann::json> load_join_diagnostic(const std::filesystem::path& data_dir, const AccountState& account);

// Compact JSON through write_private_file; more than 131,072 bytes is refused with
// kJoinRecordTooLargeText and the earlier file stays.
Status save_join_diagnostic(const std::filesystem::path& data_dir, const nlohmann::json& record);

// Each line that mentions chat or credentials becomes kExcludedLineText; every other line is
// redacted. Every output line ends with LF; CR before LF is dropped.
std::string sanitize_join_log_text(std::string_view text);
std::string sanitize_join_log_text(std::string_view text, const RedactMachine& machine);

// The status snapshot of one join status answer as the record keeps it: the 18 plain members
// (texts cut to 600 characters, filtered, trimmed), the first 12 counters of `verification`
// and `preparation`, 20 `timings`, the names among the first 200 `missing`; every text
// redacted. Not an object: an empty snapshot.
nlohmann::json join_status_snapshot(const nlohmann::json& answer);

// What the record's start, merges and cancel work with; tests pass their own clock and log.
struct JoinRecordEnv {
  std::filesystem::path data_dir;
  std::shared_ptr<AccountState> account;
  std::function<std::uint64_t()> now_s;               // Unix seconds, 0 before 1970
  std::function<std::string()> local_now;             // "YYYY-MM-DD HH:MM:SS"
  std::function<void(std::string_view)> log_startup;  // one line into startup.log

  // The real clocks and startup.log.
  static JoinRecordEnv for_data_dir(std::filesystem::path data_dir, std::shared_ptr<AccountState> account);
};

// The join flow's side of the record. Start, every merge and the cancel hold the join record
// lock from the load to the end of the save, so no two interleave. The lock is taken while no
// other lock of the diagnostics is held; inside it only the account lock is taken, briefly.
class JoinRecorder {
 public:
  explicit JoinRecorder(JoinRecordEnv env) : env_(std::move(env)) {}
  JoinRecorder(const JoinRecorder&) = delete;
  JoinRecorder& operator=(const JoinRecorder&) = delete;

  // A new record for the signed-in account replaces any earlier one: state "preparing", no
  // events. Fails with kJoinRecordSignedOutText when nobody is signed in, or with the save's
  // sentence; the join does not start then.
  Status start_join_record(std::string_view request_id, std::string_view server_id);

  // Merges one join status answer into the record of `request_id` (and of the signed-in
  // account; any other record is left alone). A snapshot equal to the stored one, or with the
  // same state and message less than 5 s after the last save, is not saved unless
  // `game_root` is given. A failed save is logged as "JOIN_DIAG 记录保存失败：…"; the join
  // goes on.
  void record_join_status(std::string_view request_id, const nlohmann::json& answer,
                          const std::optional<std::filesystem::path>& game_root = std::nullopt);

  // The final "cancelled" entry of a join the user cancelled or the client left; nothing
  // when the record already ended ("error", "expired", "connected", "cancelled",
  // "needs_login") or belongs to another join.
  void cancel_join_record(std::string_view request_id);

  std::mutex& join_record_lock() { return join_record_lock_; }
  const JoinRecordEnv& env() const { return env_; }

 private:
  void merge_locked(std::string_view request_id, const nlohmann::json& answer,
                    const std::optional<std::filesystem::path>& game_root);

  JoinRecordEnv env_;
  std::mutex join_record_lock_;
};

}  // namespace qel
