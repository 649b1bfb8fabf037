/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls of a callback on an ordinary thread, as a signal
 * handler itself may do very little. The handler writes a byte to the report pipe through
 * g_report_fd; the watcher's thread polls that pipe and a second one that tells it to stop.
 * start() claims g_report_fd before it installs the handlers, so a second watcher is refused while
 * one lives.
 */
#include "platform/quit_requests.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <thread>

#include "platform/file_handle.hpp"

namespace qel::platform {

namespace {

// A hangup (the terminal closed, a service manager's stop after SIGTERM) is a request too.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A hangup that was ignored when the client started (nohup) stays ignored.
bool keeps_ignoring(int sig) {
  if (sig != SIGHUP) return false;
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The write end the signal handler reports to; -1 while no watcher lives.
std::atomic<int> g_report_fd{-1};

void on_signal(int) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = g_report_fd.load();
  const char byte = 'q';
  // Async-signal-safe; a full pipe already holds a request.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

struct QuitRequestWatcher::State {
  FileHandle read_end;
  FileHandle write_end;
  FileHandle stop_read;
  FileHandle stop_write;
  std::function<void()> on_request;
  std::thread thread;
  // Signals left alone at the start, so that the destructor leaves them alone too.
  bool ignored[std::size(kSignals)] = {};

  void run() {
    pollfd fds[2] = {{read_end.fd(), POLLIN, 0}, {stop_read.fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the report pipe: once a stop is seen, a request still waiting is dropped.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        char drained[64];
        // The read end does not block, so this ends once the pipe is empty. Three signals that
        // arrive before the thread wakes thus make one call of on_request.
        while (::read(read_end.fd(), drained, sizeof drained) > 0) {
        }
        on_request();
      }
    }
  }
};

std::unique_ptr<QuitRequestWatcher> QuitRequestWatcher::start(std::function<void()> on_request) {
  auto state = std::make_unique<State>();
  int report[2], stop[2];
  // Non-blocking, as the handler must not hang on a full pipe.
  if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  state->read_end = FileHandle(report[0]);
  state->write_end = FileHandle(report[1]);
  if (::pipe2(stop, O_CLOEXEC) != 0) return nullptr;
  state->stop_read = FileHandle(stop[0]);
  state->stop_write = FileHandle(stop[1]);
  state->on_request = std::move(on_request);

  int expected = -1;
  if (!g_report_fd.compare_exchange_strong(expected, state->write_end.fd())) return nullptr;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    // Has to be asked before the handler is installed, which would replace the ignored state.
    state->ignored[i] = keeps_ignoring(kSignals[i]);
    if (!state->ignored[i]) ::sigaction(kSignals[i], &action, nullptr);
  }
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<QuitRequestWatcher>(new QuitRequestWatcher(std::move(state)));
}

QuitRequestWatcher::QuitRequestWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

QuitRequestWatcher::~QuitRequestWatcher() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    if (!state_->ignored[i]) ::sigaction(kSignals[i], &action, nullptr);
  g_report_fd.store(-1);
  const char byte = 's';
  (void)!::write(state_->stop_write.fd(), &byte, 1);
  if (state_->thread.joinable()) {
    if (state_->thread.get_id() == std::this_thread::get_id()) state_->thread.detach();
    else state_->thread.join();
  }
}

}  // namespace qel::platform
