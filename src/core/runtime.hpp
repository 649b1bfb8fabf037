#pragma once
// The async runtime: a worker pool that runs page-command tasks and the engines behind
// them, and a separate blocking pool for file work (hashing, final moves, large reads),
// so that slow disks never starve the workers.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio.hpp>

namespace qel {

class AsyncRuntime {
 public:
  // 0 picks a default: workers = hardware threads (at least 2), blocking = 8.
  explicit AsyncRuntime(std::size_t workers = 0, std::size_t blocking = 0);
  ~AsyncRuntime();  // stops both pools and joins their threads
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Starts a task on the worker pool without waiting.
  void spawn(std::function<void()> task);
  // Starts file work on the blocking pool without waiting.
  void spawn_blocking(std::function<void()> work);

  // Runs `work` on the blocking pool; the future carries its result (or its exception).
  template <class F>
  auto run_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }

  // Executor of the worker pool, for timers (asio::steady_timer) and strands.
  asio::thread_pool::executor_type executor();
  asio::thread_pool::executor_type blocking_executor();

  // Waits until every task and blocking job started so far (and any they started) ended.
  void wait_idle();
  // Stops accepting new work, lets running work end and joins all threads. Idempotent.
  void shutdown();

 private:
  void post_counted(asio::thread_pool& pool, std::function<void()> fn);

  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace qel
