#include "platform/quit_requests.hpp"

#include <windows.h>

#include <atomic>
#include <thread>

namespace qel::platform {

namespace {

// The watcher the console handler reports to; nullptr while none lives.
std::atomic<QuitRequestWatcher::State*> g_watcher{nullptr};

BOOL WINAPI on_console_event(DWORD event);

}  // namespace

// Ctrl+C, Ctrl+Break, a closed console, a logoff or a shutdown reach the console handler on a
// thread of the system's; the request is handed to a thread of ours, which runs the quit path
// while the handler answers at once that the event is taken care of.
struct QuitRequestWatcher::State {
  HANDLE requested = nullptr;
  HANDLE stop = nullptr;
  std::function<void()> on_request;
  std::thread thread;
};

namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (QuitRequestWatcher::State* w = g_watcher.load()) {
        ::SetEvent(w->requested);
        return TRUE;
      }
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace

std::unique_ptr<QuitRequestWatcher> QuitRequestWatcher::start(std::function<void()> on_request) {
  auto state = std::make_unique<State>();
  state->requested = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state->requested || !state->stop) {
    if (state->requested) ::CloseHandle(state->requested);
    if (state->stop) ::CloseHandle(state->stop);
    return nullptr;
  }
  State* expected = nullptr;
  if (!g_watcher.compare_exchange_strong(expected, state.get())) {
    ::CloseHandle(state->requested);
    ::CloseHandle(state->stop);
    return nullptr;
  }
  state->on_request = std::move(on_request);
  State* raw = state.get();
  state->thread = std::thread([raw] {
    const HANDLE waits[] = {raw->stop, raw->requested};
    for (;;) {
      const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) return;
      if (raw->on_request) raw->on_request();
    }
  });
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  return std::unique_ptr<QuitRequestWatcher>(new QuitRequestWatcher(std::move(state)));
}

QuitRequestWatcher::QuitRequestWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

QuitRequestWatcher::~QuitRequestWatcher() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  g_watcher.store(nullptr);
  ::SetEvent(state_->stop);
  if (state_->thread.joinable()) state_->thread.join();
  ::CloseHandle(state_->requested);
  ::CloseHandle(state_->stop);
}

}  // namespace qel::platform
