#pragma once
// Calls through the dispatcher the way the shell does, with a resolver that records the
// settlement.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "main/dispatcher.hpp"

namespace qel::testing {

class Settlement {
 public:
  Resolver resolver() {
    return Resolver([this](Result<nlohmann::json> r) {
      std::lock_guard lock(mutex_);
      ++count_;
      if (count_ == 1) place_ = ++settled_so_far_;
      outcome_.emplace(std::move(r));
      cv_.notify_all();
    });
  }
  // Waits for the settlement (tasks settle on a worker).
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return count_ > 0; });
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Whether this settled before `other`, in the order settlements happened; a call still
  // unsettled comes after every settled one. A busy machine changes how long calls take,
  // never this order.
  bool settled_before(const Settlement& other) const {
    const auto mine = place(), theirs = other.place();
    return mine != 0 && (theirs == 0 || mine < theirs);
  }
  bool ok() const {
    std::lock_guard lock(mutex_);
    return outcome_ && outcome_->ok();
  }
  nlohmann::json value() const {
    std::lock_guard lock(mutex_);
    return outcome_ && outcome_->ok() ? outcome_->value() : nlohmann::json();
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return outcome_ && !outcome_->ok() ? outcome_->error() : std::string();
  }

 private:
  std::uint64_t place() const {
    std::lock_guard lock(mutex_);
    return place_;
  }
  static inline std::atomic<std::uint64_t> settled_so_far_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::uint64_t place_ = 0;
  std::optional<Result<nlohmann::json>> outcome_;
};

inline Invocation make_call(std::string name, nlohmann::json args, Settlement& s) {
  Invocation inv;
  inv.command = std::move(name);
  inv.args = std::move(args);
  inv.resolver = s.resolver();
  return inv;
}

}  // namespace qel::testing
