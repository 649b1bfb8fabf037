#pragma once
// Lets a test wait until a thread it cannot join (a pool's own) has ended.
#include <future>
#include <memory>
#include <utility>

namespace qel::testing {

// Fulfils `ended` when the calling thread ends; a later call from the same thread replaces
// the promise.
inline void notify_when_this_thread_ends(std::shared_ptr<std::promise<void>> ended) {
  struct Note {
    std::shared_ptr<std::promise<void>> promise;
    ~Note() {
      if (promise) promise->set_value();
    }
  };
  thread_local Note note;
  note.promise = std::move(ended);
}

}  // namespace qel::testing
