#pragma once
// The pages' calls, read in the order they came. Reading a call parses all of its text, and a
// large one (a whole chat history, tens of megabytes) takes long enough to freeze the window:
// such a call is read on a thread of the reader's own while the window's loop keeps turning.
// Every call is still handed on from the main thread and in the order the calls arrived, so a
// small call sent after a large one waits for it (a page that saves its history and then loads
// it sees its save), and the dispatcher meets the calls as it did when each was read at once.
#include <cstddef>
#include <functional>
#include <memory>

namespace qel::shell {

// A call of at most this many bytes is read where it arrives when no call waits ahead of it:
// it parses in well under a millisecond.
inline constexpr std::size_t kLargeCallBytes = 64 * 1024;

class PageCallReader {
 public:
  // Hands a step to the main thread without waiting, in the order given.
  using Post = std::function<void(std::function<void()>)>;
  // Reads one call, on whichever thread, and gives the step that hands it on (run on the main
  // thread; none for a message that is no call). Must not throw.
  using Read = std::function<std::function<void()>()>;

  explicit PageCallReader(Post post_to_main, std::size_t large_bytes = kLargeCallBytes);
  // Waits for the read under way, if any; what is still queued is dropped.
  ~PageCallReader();
  PageCallReader(const PageCallReader&) = delete;
  PageCallReader& operator=(const PageCallReader&) = delete;

  // Main thread: a call of `bytes` bytes that `read` reads.
  void take(std::size_t bytes, Read read);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel::shell
