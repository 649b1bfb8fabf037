#pragma once
// The async runtime: a small worker pool for page-command tasks and timers, and an elastic
// blocking pool for every long wait (network, disk, child processes). A blocking job gets a
// thread of its own at once, up to a high ceiling, so short work never queues behind long
// waits and one slow request never holds back an unrelated call.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
  // Blocking threads beyond this wait in a queue (a bound against runaway callers).
  static constexpr std::size_t kDefaultBlockingCeiling = 256;

  // 0 picks a default: workers = hardware threads (at least 2), blocking ceiling as above.
  explicit AsyncRuntime(std::size_t workers = 0, std::size_t blocking_ceiling = 0);
  ~AsyncRuntime();  // stops both pools and joins their threads
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // A runtime for shared owners. The last owner may be one of its own tasks or blocking jobs
  // (a task holding the services whose other owners are gone); a pool cannot join the thread
  // it runs on, so the teardown then runs on a thread of its own.
  static std::shared_ptr<AsyncRuntime> create(std::size_t workers = 0, std::size_t blocking_ceiling = 0);

  // Starts a short task on the worker pool without waiting. Tasks must not wait on the
  // network, the disk or a child: such work goes to spawn_blocking.
  void spawn(std::function<void()> task);
  // Starts waiting work on a blocking thread without waiting.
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

  // Blocking threads alive now (busy or idle), for tests and diagnostics.
  std::size_t blocking_threads() const;

  // Waits until every task and blocking job started so far (and any they started) ended.
  void wait_idle();
  // Stops accepting new work, lets running work end and joins all threads. Idempotent.
  void shutdown();

 private:
  class BlockingPool;
  // Whether the calling thread is one of this runtime's workers or blocking threads.
  bool running_in_this_thread();
  void count_in();
  void count_out();

  asio::thread_pool workers_;
  std::unique_ptr<BlockingPool> blocking_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace qel
