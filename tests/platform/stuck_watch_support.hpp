#pragma once
// Runs a lock stress test's threads and tells a deadlock from a slow machine.
//
// A wall-clock bound on the whole run fails on a busy machine (under Wine, at ten times the
// CPUs, 900 record saves took more than a minute). Locks that deadlock stop every thread, so the
// run fails only once no thread has finished a step for `still`; the threads count their steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

namespace qel::testing {

inline void finish_unless_stuck(const std::atomic<long>& steps, std::function<void()> work,
                                std::chrono::seconds still = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, std::move(work));
  long seen = steps.load();
  auto moved = std::chrono::steady_clock::now();
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    const long now = steps.load();
    if (now != seen) {
      seen = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > still) {
      ADD_FAILURE() << "deadlock: no thread finished a step in " << still.count() << " s (" << seen << " steps before)";
      std::abort();  // the locked threads can be neither joined nor left behind
    }
  }
  done.get();
}

}  // namespace qel::testing
