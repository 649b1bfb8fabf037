// The page-call reader on a loop of the test's own, standing in for a window's main loop: a large
// call is read while the loop keeps turning, and the calls are handed on, on the loop's thread,
// in the order they came. (That each window sends its calls through the reader is checked with
// the windows themselves.)
#include "shell/page_call_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::shell {
namespace {

using namespace std::chrono_literals;

// Steps posted from any thread, run in order by whichever thread runs the loop.
class Loop {
 public:
  void post(std::function<void()> step) {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    posted_.notify_all();
  }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_; }
  // Runs the posted steps on this thread until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_until(lock, end, [&] { return !steps_.empty(); })) return false;
      auto step = std::move(steps_.front());
      steps_.pop_front();
      lock.unlock();
      step();
    }
    return true;
  }

 private:
  std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> steps_;
};

TEST(PageCallReader, ALargeCallIsReadWhileTheLoopTurnsAndCallsKeepTheirOrder) {
  Loop loop;
  std::vector<std::string> handed_on;
  std::atomic<bool> read_on_loop_thread{false}, turned{false};
  // A large call's reading waits until the loop has run a step posted after the reading began,
  // bounded: where the reading held the loop, the step could not run and the wait gives up.
  const auto loop_turns = [&loop] {
    struct Turn {
      std::mutex mutex;
      std::condition_variable ran;
      bool done = false;
    };
    auto turn = std::make_shared<Turn>();
    loop.post([turn] {
      std::lock_guard lock(turn->mutex);
      turn->done = true;
      turn->ran.notify_all();
    });
    std::unique_lock lock(turn->mutex);
    return turn->ran.wait_for(lock, 30s, [&] { return turn->done; });
  };
  {
    PageCallReader reader([&loop](std::function<void()> step) { loop.post(std::move(step)); });
    struct Call {
      const char* name;  // what its step hands on; none for a message that is no call
      std::size_t bytes;
    };
    // A save of a whole history, a load sent right after it, a message that is no call, a press.
    for (const Call& c : {Call{"save", 8 * 1024 * 1024}, Call{"load", 64}, Call{nullptr, 80}, Call{"press", 40}}) {
      reader.take(c.bytes, [&, c]() -> std::function<void()> {
        if (c.bytes > kLargeCallBytes) {
          read_on_loop_thread = loop.on_loop_thread();
          turned = loop_turns();
        }
        if (!c.name) return nullptr;
        return [&handed_on, name = std::string(c.name)] { handed_on.push_back(name); };
      });
    }
    ASSERT_TRUE(loop.run_until([&] { return handed_on.size() == 3; }, 60s)) << handed_on.size() << " handed on";
  }
  EXPECT_EQ(handed_on, (std::vector<std::string>{"save", "load", "press"}));
  EXPECT_FALSE(read_on_loop_thread);
  EXPECT_TRUE(turned) << "the loop stood still while the large call was read";
}

}  // namespace
}  // namespace qel::shell
