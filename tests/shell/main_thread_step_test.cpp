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
  const bool ran = run_posted_within(
      post,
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

TEST(MainThreadStep, RunAndWaitOnOrOffTheMainThread) {
  int runs = 0;
  int posts = 0;
  auto step = [&] { ++runs; };
  // On the main thread the step runs at once: posting it would wait for itself.
  EXPECT_TRUE(run_posted_and_wait(
      true, [&](std::function<void()>) { ++posts; }, step));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(posts, 0);
  // Off it, the caller waits for the loop's thread to run it.
  std::thread loop;
  EXPECT_TRUE(run_posted_and_wait(
      false, [&](std::function<void()> job) { ++posts, loop = std::thread(std::move(job)); }, step));
  loop.join();
  EXPECT_EQ(runs, 2);
  // A loop that has ended drops the step: the caller hears so instead of waiting forever.
  EXPECT_FALSE(run_posted_and_wait(
      false, [&](std::function<void()> job) { ++posts, job = nullptr; }, step));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(posts, 2);
}

}  // namespace
}  // namespace qel::shell
