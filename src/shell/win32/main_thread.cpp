/*
 * Carries work from any thread to the one that made the queue. post stores a step under the lock
 * and sends a wake-up message to a message-only window; the message loop delivers it to proc,
 * which finds the queue through the window's user data and drains it. Posted steps wait until that
 * thread pumps messages or drain is called.
 */
#include "shell/win32/main_thread.hpp"

#include "shell/main_thread_step.hpp"

namespace qel::shell::win32 {

namespace {

constexpr UINT kWake = WM_APP + 1;
constexpr const wchar_t* kClass = L"QelMainThreadQueue";

}  // namespace

std::shared_ptr<MainThreadQueue> MainThreadQueue::create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  std::shared_ptr<MainThreadQueue> queue(new MainThreadQueue());
  queue->thread_ = GetCurrentThreadId();
  queue->window_ = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (!queue->window_) return nullptr;
  SetWindowLongPtrW(queue->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(queue.get()));
  return queue;
}

MainThreadQueue::~MainThreadQueue() {
  if (window_) {
    // Cleared first, so a message handled during destruction finds no queue to drain.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void MainThreadQueue::post(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Sent after the step is stored, so the wake-up cannot be handled before there is something to
  // run.
  PostMessageW(window_, kWake, 0, 0);
}

bool MainThreadQueue::run_and_wait(const std::function<void()>& step) {
  return run_posted_and_wait(
      on_main_thread(), [this](std::function<void()> queued) { post(std::move(queued)); }, step);
}

void MainThreadQueue::drain() {
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (steps_.empty()) return;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    // Runs with the lock released, so a step may itself post; the new step is then picked up by
    // this same loop.
    step();
  }
}

LRESULT CALLBACK MainThreadQueue::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kWake) {
    if (auto* self = reinterpret_cast<MainThreadQueue*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) self->drain();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int run_message_loop() {
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace qel::shell::win32
