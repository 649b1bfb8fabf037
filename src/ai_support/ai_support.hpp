#pragma once
// What the assistant's commands share: the cancel signal a running stream or agent task
// watches.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/wakeup.hpp"

namespace qel {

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
    platform::NativeHandle wake_fd() const { return cell_->wakeup.fd(); }

   private:
    std::shared_ptr<Cell> cell_;
  };

  // A fresh pair, value false.
  static std::pair<Sender, Receiver> create();
};

}  // namespace qel
