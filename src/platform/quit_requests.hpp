#pragma once
// Requests from outside to end the client: a logout, a shutdown, a service manager's stop,
// Ctrl+C or a closed terminal (SIGTERM, SIGINT and SIGHUP here; a hangup ignored from the
// start, as under nohup, stays ignored). While a watcher lives, such a request no longer ends
// the process at once: the watcher's thread calls `on_request`, which takes the client's own
// quit path. One watcher per process.
#include <functional>
#include <memory>

namespace qel::platform {

class QuitRequestWatcher {
 public:
  // Nothing when the watcher cannot be set up (the requests then end the process as before).
  static std::unique_ptr<QuitRequestWatcher> start(std::function<void()> on_request);
  // Gives the requests back to the system's default and joins the thread.
  ~QuitRequestWatcher();
  QuitRequestWatcher(const QuitRequestWatcher&) = delete;
  QuitRequestWatcher& operator=(const QuitRequestWatcher&) = delete;

  struct State;

 private:
  explicit QuitRequestWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel::platform
