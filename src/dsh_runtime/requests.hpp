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

#include "core/account.hpp"
#include "platform/file_handle.hpp"
#include "platform/result.hpp"
#include "platform/wakeup.hpp"

namespace qel {

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_uuid_text(std::string_view text);

// A boolean with change notification. The sending side sits in the record; setting it or
// destroying it wakes the task, which also may wait on wake_fd() with poll().
class CancelSignal {
 public:
  struct Cell {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
    bool closed = false;
    platform::Wakeup wakeup;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    void set();
    bool value() const;

   private:
    std::shared_ptr<Cell> cell_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
    bool value() const;
    // Set or closed: the task should stop.
    bool raised() const;
    int wake_fd() const { return cell_->wakeup.fd(); }

   private:
    std::shared_ptr<Cell> cell_;
  };

  // A fresh pair, value false.
  static std::pair<Sender, Receiver> create();
};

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
