#include "core/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace qel {

namespace {
std::size_t default_workers() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }
// An idle blocking thread ends after this long without work.
constexpr std::chrono::seconds kBlockingIdleLife{20};
// The blocking pool the calling thread belongs to, if any.
thread_local const void* t_blocking_pool = nullptr;
}  // namespace

// Threads are started when work arrives and none is idle, up to the ceiling, and end after
// a while without work; the queue only fills beyond the ceiling.
class AsyncRuntime::BlockingPool {
 public:
  explicit BlockingPool(std::size_t ceiling) : ceiling_(ceiling) {}
  ~BlockingPool() { stop_and_join(); }

  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return;
    }
    if (threads_ >= ceiling_) return;
    ++threads_;
    ++idle_;  // counts as idle until it takes a job
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      --threads_;
      --idle_;
      if (threads_ > 0) return;  // a running thread will take it
      // No thread at all could be started: run the job here rather than never.
      auto mine = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      mine();
    }
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  bool owns_this_thread() const { return t_blocking_pool == this; }

  void stop_and_join() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  void run() {
    t_blocking_pool = this;
    std::unique_lock lock(mutex_);
    while (true) {
      if (queue_.empty() && !stopping_)
        wake_.wait_for(lock, kBlockingIdleLife, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) break;  // stopping, or idle too long
      auto job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      ++idle_;
    }
    --idle_;
    --threads_;
    // Notified under the lock: the pool may be destroyed as soon as the waiter sees 0.
    gone_.notify_all();
  }

  const std::size_t ceiling_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_ceiling)
    : workers_(workers ? workers : default_workers()),
      blocking_(std::make_unique<BlockingPool>(blocking_ceiling ? blocking_ceiling : kDefaultBlockingCeiling)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

std::shared_ptr<AsyncRuntime> AsyncRuntime::create(std::size_t workers, std::size_t blocking_ceiling) {
  return std::shared_ptr<AsyncRuntime>(new AsyncRuntime(workers, blocking_ceiling), [](AsyncRuntime* rt) {
    if (!rt->running_in_this_thread()) {
      delete rt;
      return;
    }
    try {
      std::thread([rt] { delete rt; }).detach();
    } catch (...) {
      // No thread for the teardown: the runtime is left to the process's end rather than
      // torn down under the thread running this.
    }
  });
}

bool AsyncRuntime::running_in_this_thread() {
  return workers_.get_executor().running_in_this_thread() || blocking_->owns_this_thread();
}

void AsyncRuntime::count_in() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void AsyncRuntime::count_out() {
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  if (stopped_.load()) return;
  count_in();
  asio::post(workers_, [this, task = std::move(task)] {
    // A task must never take the pool down; its own code settles its call.
    try {
      task();
    } catch (...) {
    }
    count_out();
  });
}

void AsyncRuntime::spawn_blocking(std::function<void()> work) {
  if (stopped_.load()) return;
  count_in();
  blocking_->post([this, work = std::move(work)] {
    try {
      work();
    } catch (...) {
    }
    count_out();
  });
}

asio::thread_pool::executor_type AsyncRuntime::executor() { return workers_.get_executor(); }

std::size_t AsyncRuntime::blocking_threads() const { return blocking_->threads(); }

void AsyncRuntime::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

void AsyncRuntime::shutdown() {
  if (stopped_.exchange(true)) return;
  // Let queued work finish, then join; timers still pending are dropped.
  wait_idle();
  workers_.stop();
  workers_.join();
  blocking_->stop_and_join();
}

}  // namespace qel
