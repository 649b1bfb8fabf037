#pragma once
// Every cancel path of the client reaches the join through cancel_own_directory_probe: the
// probe generation moves, the join's cancel flag is raised (a running preparation stops at its
// next step), a waiting join is ended, then this process's probe is removed. The join state is bound once at
// start-up (it needs the account, which needs this hook).
#include <memory>
#include <mutex>

#include "core/neighbours.hpp"
#include "join/join_state.hpp"
#include "join/join_wait.hpp"

namespace qel::join {

class JoinCancelHook final : public GameDirectoryService {
 public:
  explicit JoinCancelHook(std::shared_ptr<GameDirectoryService> probe) : probe_(std::move(probe)) {}
  void bind(std::weak_ptr<JoinShared> joins) {
    std::lock_guard lock(mutex_);
    joins_ = std::move(joins);
  }
  void cancel_own_directory_probe() override {
    std::shared_ptr<JoinShared> joins;
    {
      std::lock_guard lock(mutex_);
      joins = joins_.lock();
    }
    auto cancel_the_join = [&joins] {
      if (!joins) return;
      joins->request_cancel();
      cancel_join(*joins);
    };
    if (probe_) {
      probe_->cancel_own_directory_probe_with(cancel_the_join);
    } else {
      cancel_the_join();
    }
  }

 private:
  std::shared_ptr<GameDirectoryService> probe_;
  std::mutex mutex_;
  std::weak_ptr<JoinShared> joins_;
};

}  // namespace qel::join
