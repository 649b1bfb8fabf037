#include "shell/main_thread_step.hpp"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace qel::shell {

namespace {

struct StepState {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool finished = false;
  bool dropped = false;
};

}  // namespace

bool run_posted_within(const std::function<void(std::function<void()>)>& post, const std::function<void()>& step,
                       std::chrono::milliseconds limit) {
  auto state = std::make_shared<StepState>();
  // `step` may refer to the caller's locals: it runs only while the caller still waits.
  post([state, &step] {
    {
      std::lock_guard lock(state->mutex);
      if (state->dropped) return;
      state->started = true;
    }
    step();
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->changed.notify_all();
  });
  std::unique_lock lock(state->mutex);
  if (state->changed.wait_for(lock, limit, [&] { return state->finished; })) return true;
  if (!state->started) {
    state->dropped = true;
    return false;
  }
  state->changed.wait(lock, [&] { return state->finished; });
  return true;
}

bool run_posted_and_wait(bool on_main, const std::function<void(std::function<void()>)>& post,
                         const std::function<void()>& step) {
  if (on_main) {
    step();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // Only the posted step holds the promise: dropping it unrun breaks the promise.
  post([step, done = std::move(done)] {
    step();
    done->set_value();
  });
  try {
    fut.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the step was dropped unrun
  }
}

}  // namespace qel::shell
