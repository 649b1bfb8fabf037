#pragma once
// The GTK event loop's thread: steps from any thread run on the default main context's thread.
#include <functional>

namespace qel::shell {

bool on_main_thread();
// Queues `fn` without waiting.
void post_to_main(std::function<void()> fn);
// Runs `step` on the main thread and waits for it (at once when called there); false when it
// never ran.
bool run_on_main_and_wait(const std::function<void()>& step);

}  // namespace qel::shell
