#pragma once
// One agent task at a time: dsh_run's runner (prepares the runtime files, starts the
// child, relays its requests to the pages and settles with its result), the replies the
// pages send back, and cancellation.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "dsh_runtime/requests.hpp"
#include "dsh_runtime/runtime_files.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::size_t kMaxDshLineBytes = 220'000;
inline constexpr std::size_t kMaxDshMessagesBytes = 80'000;
inline constexpr int kMaxDshRequests = 24;
inline constexpr std::chrono::seconds kDshTaskDeadline{1500};

// What a task needs from its surroundings.
struct DshTaskEnv {
  const AccountState* account = nullptr;
  // The runtime files; runs on a thread of its own (the blocking pool).
  std::function<Result<DshRuntimePaths>()> prepare;
  // Starts work on the blocking pool.
  std::function<void(std::function<void()>)> run_blocking;
  // Emits "dsh:event" with the payload; false when the pages cannot be reached.
  std::function<bool(const nlohmann::json& payload)> emit;
  std::chrono::steady_clock::duration deadline = kDshTaskDeadline;
};

class DshTasks {
 public:
  explicit DshTasks(DshClock clock = [] { return std::chrono::steady_clock::now(); });

  // dsh_run: the `result` of the child's `done` line, or one sentence. Blocks until the
  // task has ended and its child is gone.
  Result<nlohmann::json> run(const DshTaskEnv& env, const std::string& request_id, const nlohmann::json& messages,
                             const std::string& mode, const std::string& owner_uid);
  // dsh_reply: writes the reply line for a waiting call.
  Status reply(const AccountState& account, const std::string& request_id, const std::string& call_id,
               const nlohmann::json& result, const std::optional<std::string>& error);
  // dsh_cancel: stops the task of that id, or remembers the id for a later dsh_run.
  void cancel(const std::string& request_id);
  // Account switch and quit: every running task is told to stop; each kills its child and
  // then removes its own record, so no second child starts while the first is stopping.
  void cancel_all();

  DshRequests& requests() { return requests_; }
  DshCancelledRequests& cancelled() { return cancelled_; }

 private:
  void remove_request(const std::string& request_id);

  DshClock clock_;
  DshRequests requests_;
  DshCancelledRequests cancelled_;
};

}  // namespace qel
