#pragma once
// A short step that must run on the main thread, asked for from another thread with a bound
// on the wait: a busy or stopped main loop costs the caller at most `limit`, never a hang.
#include <chrono>
#include <functional>

namespace qel::shell {

// Hands `step` to `post` (which runs what it is given on the main thread, later) and waits
// for it at most `limit`. A step that has not begun by then is dropped and never runs; one
// that has begun is waited for. True when the step ran.
bool run_posted_within(const std::function<void(std::function<void()>)>& post, const std::function<void()>& step,
                       std::chrono::milliseconds limit);

// Runs `step` at once when called `on_main`; otherwise hands it to `post` and waits until it
// ran. False when `post` dropped it unrun (the loop had ended).
bool run_posted_and_wait(bool on_main, const std::function<void(std::function<void()>)>& post,
                         const std::function<void()>& step);

}  // namespace qel::shell
