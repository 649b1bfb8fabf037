#pragma once
// Lets a few threads start a racing step together, once.
//
// Not std::barrier: MinGW-w64's libstdc++ 12 waits on it through a shared condition variable
// after reading the phase outside that variable's mutex, and the last arrival notifies without
// taking it, so a waiter can miss the wake-up and sleep for good (seen under Wine: a plain
// two-thread std::barrier loop hangs within a few thousand rounds). Here the count and the
// wait share one mutex.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel::testing {

class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  StartLine(const StartLine&) = delete;
  StartLine& operator=(const StartLine&) = delete;

  // False when the others did not all arrive within `limit` (a thread that never came).
  bool arrive_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (--waiting_ <= 0) {
      cv_.notify_all();
      return true;
    }
    return cv_.wait_for(lock, limit, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_;
};

}  // namespace qel::testing
