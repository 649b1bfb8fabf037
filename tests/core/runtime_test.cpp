#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/thread_end_support.hpp"

namespace qel {
namespace {

TEST(AsyncRuntime, TasksOverlapAndBlockingWorkRunsOnItsOwnPool) {
  AsyncRuntime rt(2, 2);
  // Two tasks that each wait for the other prove they run at the same time.
  std::promise<void> a, b;
  auto fa = a.get_future().share();
  auto fb = b.get_future().share();
  std::atomic<int> done{0};
  rt.spawn([&] {
    a.set_value();
    if (fb.wait_for(std::chrono::seconds(5)) == std::future_status::ready) ++done;
  });
  rt.spawn([&] {
    b.set_value();
    if (fa.wait_for(std::chrono::seconds(5)) == std::future_status::ready) ++done;
  });
  // File work still gets through while both workers wait.
  auto main_id = std::this_thread::get_id();
  auto f = rt.run_blocking([&] { return std::this_thread::get_id() != main_id ? 7 : 0; });
  EXPECT_EQ(f.get(), 7);
  rt.wait_idle();
  EXPECT_EQ(done.load(), 2);
}

TEST(AsyncRuntime, ExceptionsReachTheFutureOrAreContained) {
  AsyncRuntime rt(1, 1);
  auto f = rt.run_blocking([]() -> int { throw std::runtime_error("disk"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  rt.spawn([] { throw std::logic_error("task fault"); });
  std::atomic<bool> after{false};
  rt.spawn([&] { after = true; });
  rt.wait_idle();
  EXPECT_TRUE(after.load());
}

TEST(AsyncRuntime, WaitIdleCoversWorkStartedByWork) {
  AsyncRuntime rt(2, 1);
  std::atomic<int> n{0};
  rt.spawn([&] {
    rt.spawn_blocking([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rt.spawn([&] { ++n; });
    });
  });
  rt.wait_idle();
  EXPECT_EQ(n.load(), 1);
  rt.shutdown();
  rt.spawn([&] { ++n; });  // after shutdown nothing runs
  EXPECT_EQ(n.load(), 1);
}

TEST(AsyncRuntime, TimersRunOnTheWorkerExecutor) {
  AsyncRuntime rt(1, 1);
  std::promise<void> fired;
  asio::steady_timer t(rt.executor(), std::chrono::milliseconds(10));
  t.async_wait([&](const asio::error_code& ec) {
    if (!ec) fired.set_value();
  });
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The last owner of a shared runtime may be one of its own tasks or blocking jobs: the pool
// still ends every thread, the one that let go included, and nothing runs on freed memory.
TEST(AsyncRuntime, ItsOwnWorkMayHoldTheLastReference) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking job" : "task");
    auto rt = AsyncRuntime::create(1, 1);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::promise<std::future<void>> ending;
    auto thread_ending = ending.get_future();
    auto work = [&] {
      return [held = rt, opened, &ending] {
        ending.set_value(testing::when_this_thread_ends());
        opened.wait();
      };
    };
    if (blocking) {
      rt->spawn_blocking(work());
    } else {
      rt->spawn(work());
    }
    rt.reset();  // the work holds the only reference now
    ASSERT_EQ(thread_ending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto thread_ended = thread_ending.get();
    gate.set_value();
    EXPECT_EQ(thread_ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the thread that let go of the runtime was never ended";
  }
}

}  // namespace
}  // namespace qel
