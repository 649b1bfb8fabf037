#pragma once
// The Windows event loop's queue: steps posted from any thread run on the thread that made
// the queue, inside its message loop (a message-only window receives one wake-up message).
#include <functional>
#include <memory>
#include <mutex>
#include <deque>

#include <windows.h>

namespace qel::shell::win32 {

class MainThreadQueue {
 public:
  // Made on the thread that runs the message loop; null when its window cannot be made.
  static std::shared_ptr<MainThreadQueue> create();
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  bool on_main_thread() const { return GetCurrentThreadId() == thread_; }
  // Queues `step` without waiting; dropped once the queue is gone.
  void post(std::function<void()> step);
  // Runs `step` on the main thread and waits for it (at once when called there); false when
  // it never ran.
  bool run_and_wait(const std::function<void()>& step);
  // Runs what is queued now (the wake-up message does this inside the loop).
  void drain();

 private:
  MainThreadQueue() = default;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  DWORD thread_ = 0;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> steps_;
};

// Pumps messages until WM_QUIT and returns its exit code.
int run_message_loop();

}  // namespace qel::shell::win32
