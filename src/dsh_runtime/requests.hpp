#pragma once
// The process-wide state of agent tasks: the request table (at most one running task),
// its records with their cancel signals and the child's shared input, and the list of
// request ids cancelled before their task started.
//
// Lock order: the table's lock, then the early-cancellation list's lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ai_support/ai_support.hpp"
#include "core/account.hpp"
#include "platform/file_handle.hpp"
#include "platform/result.hpp"

namespace qel {

// The child's standard input, shared by the task (the start line) and by replies; one
// line is written whole under one hold of its lock.
class ChildInput {
 public:
  explicit ChildInput(platform::FileHandle fd) : fd_(std::move(fd)) {}
  // False when the write failed or wrote nothing.
  bool write_line(std::string_view line_with_feed);

 private:
  std::mutex mutex_;
  platform::FileHandle fd_;
};

struct DshRequest {
  StationAccount account;
  CancelSignal::Sender cancel;
  std::set<std::string> pending_calls;
  std::shared_ptr<ChildInput> input;  // absent until the child runs
};

struct DshRequests {
  std::mutex mutex;
  std::map<std::string, DshRequest> records;
};

// Monotonic clock behind the early-cancellation list's ages (tests move it by hand).
using DshClock = std::function<std::chrono::steady_clock::time_point()>;

struct DshCancelledRequests {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> entries;
};

inline constexpr std::size_t kMaxEarlyCancels = 128;
inline constexpr std::chrono::seconds kEarlyCancelLifetime{120};

}  // namespace qel
