#pragma once
// Lets a test wait until a thread it cannot join (a pool's own) has ended.
#include <future>
#include <memory>

namespace qel::testing {

// A future that becomes ready once the calling thread has ended.
inline std::future<void> when_this_thread_ends() {
  std::promise<void> ended;
  auto future = ended.get_future();
  ended.set_value_at_thread_exit();
  return future;
}

}  // namespace qel::testing
