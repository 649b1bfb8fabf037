#include "shell/main_thread_step.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qel::shell {
namespace {

using namespace std::chrono_literals;

TEST(MainThreadStep, TheWaitIsBoundedAndALateStepNeverRuns) {
  std::atomic<int> runs{0};
  auto step = [&] { ++runs; };

  // Run at once, and run by another thread while the caller waits.
  EXPECT_TRUE(run_posted_within([](std::function<void()> job) { job(); }, step, 5s));
  std::thread later;
  EXPECT_TRUE(run_posted_within([&](std::function<void()> job) { later = std::thread(std::move(job)); }, step, 60s));
  later.join();
  EXPECT_EQ(runs, 2);

  // A main loop that never gets to it: the caller goes on, and the step is dropped.
  std::function<void()> kept;
  EXPECT_FALSE(run_posted_within([&](std::function<void()> job) { kept = std::move(job); }, step, 20ms));
  kept();
  EXPECT_EQ(runs, 2);
}

TEST(MainThreadStep, AStepAlreadyRunningIsWaitedFor) {
  std::promise<void> started, release;
  auto has_started = started.get_future();
  auto release_done = release.get_future();
  bool finished = false;
  std::thread main_loop;
  // Released well after the caller's 1 ms; released sooner, the answer would be the same.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  // The step has begun before the caller starts counting.
  auto post = [&](std::function<void()> job) {
    main_loop = std::thread(std::move(job));
    has_started.wait();
  };
  const bool ran = run_posted_within(post,
                                     [&] {
                                       started.set_value();
                                       release_done.wait();
                                       finished = true;
                                     },
                                     1ms);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(finished) << "the caller's locals stay valid while the step runs";
  main_loop.join();
  releaser.join();
}

}  // namespace
}  // namespace qel::shell
