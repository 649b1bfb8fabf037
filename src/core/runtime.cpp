#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace qel {

namespace {
std::size_t default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking)
    : workers_(workers ? workers : default_workers()), blocking_(blocking ? blocking : 8) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::post_counted(asio::thread_pool& pool, std::function<void()> fn) {
  if (stopped_.load()) return;
  {
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
  asio::post(pool, [this, fn = std::move(fn)] {
    // A task must never take the pool down; its own code settles its call.
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) idle_.notify_all();
  });
}

void AsyncRuntime::spawn(std::function<void()> task) { post_counted(workers_, std::move(task)); }

void AsyncRuntime::spawn_blocking(std::function<void()> work) {
  post_counted(blocking_, std::move(work));
}

asio::thread_pool::executor_type AsyncRuntime::executor() { return workers_.get_executor(); }

asio::thread_pool::executor_type AsyncRuntime::blocking_executor() {
  return blocking_.get_executor();
}

void AsyncRuntime::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

void AsyncRuntime::shutdown() {
  if (stopped_.exchange(true)) return;
  // Let queued work finish, then join; timers still pending are dropped.
  wait_idle();
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace qel
