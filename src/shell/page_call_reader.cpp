/*
 * Keeps the calls in two queues of shared slots: `arrived` fixes the order of handing on, `unread`
 * feeds the reading thread. take() reads a small call on the spot or queues a slot; the thread
 * fills slots and posts hand_on(), which runs steps from the front until it meets an unread one.
 * One mutex guards the queues and results, while reads and steps run outside it.
 */
#include "shell/page_call_reader.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace qel::shell {

namespace {

struct Slot {
  PageCallReader::Read read;
  std::function<void()> step;  // once read
  bool read_done = false;
};

}  // namespace

struct PageCallReader::State : std::enable_shared_from_this<State> {
  Post post;
  std::size_t large_bytes = kLargeCallBytes;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Slot>> arrived;  // not yet handed on, in arrival order
  std::deque<std::shared_ptr<Slot>> unread;   // for the reading thread
  bool stopping = false;
  std::thread reader;

  // Main thread: hands on every call at the front that has been read.
  void hand_on() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard lock(mutex);
        if (arrived.empty() || !arrived.front()->read_done) return;
        step = std::move(arrived.front()->step);
        arrived.pop_front();
      }
      // Run with the mutex free, since a step may lead back into take(). An empty step is simply
      // passed over, so it does not hold up the calls behind it.
      if (step) step();
    }
  }

  void finish(Slot& slot, std::function<void()> step) {
    std::lock_guard lock(mutex);
    slot.read = nullptr;  // the call's text goes as soon as it is read
    slot.step = std::move(step);
    slot.read_done = true;
  }

  void read_in_turn() {
    for (;;) {
      std::shared_ptr<Slot> slot;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !unread.empty(); });
        if (stopping) return;
        slot = std::move(unread.front());
        unread.pop_front();
      }
      finish(*slot, slot->read());
      // The weak pointer lets a posted step that runs after the reader's destruction do nothing.
      post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->hand_on();
      });
    }
  }
};

PageCallReader::PageCallReader(Post post_to_main, std::size_t large_bytes) : state_(std::make_shared<State>()) {
  state_->post = std::move(post_to_main);
  state_->large_bytes = large_bytes;
}

PageCallReader::~PageCallReader() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->reader.joinable()) state_->reader.join();
}

void PageCallReader::take(std::size_t bytes, Read read) {
  State& s = *state_;
  bool queued;
  {
    std::lock_guard lock(s.mutex);
    // Still holds after the unlock, because only the main thread adds to or removes from
    // `arrived`.
    queued = !s.arrived.empty();
  }
  if (!queued && bytes <= s.large_bytes) {
    if (auto step = read()) step();
    return;
  }
  auto slot = std::make_shared<Slot>();
  slot->read = std::move(read);
  bool on_reader = true;
  {
    std::lock_guard lock(s.mutex);
    s.arrived.push_back(slot);
    // Started by the first call that has to queue, then kept for later ones.
    if (!s.reader.joinable()) {
      try {
        s.reader = std::thread([state = state_] { state->read_in_turn(); });
      } catch (const std::system_error&) {
        on_reader = false;  // no thread to be had: read here, still in turn
      }
    }
    if (on_reader) s.unread.push_back(slot);
  }
  if (!on_reader) {
    s.finish(*slot, slot->read());
    s.hand_on();
    return;
  }
  s.wake.notify_one();
}

}  // namespace qel::shell
