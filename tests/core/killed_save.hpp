#pragma once
// A save killed at a chosen point, the way a logout, a crash or a power cut would end it:
// the save runs in a forked child that kills itself with SIGKILL as the save reaches `step`.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>

#include "core/private_file.hpp"

namespace qel::testing {

#ifndef _WIN32
inline detail::SaveStep g_kill_at = detail::SaveStep::None;

// True when the child died at `step`; false when the save never reached it (the child then
// finished the save and exited).
inline bool kill_save_at(detail::SaveStep step, const std::function<void()>& save) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    g_kill_at = step;
    detail::set_save_step_hook([](detail::SaveStep reached) {
      if (reached == g_kill_at) ::raise(SIGKILL);
    });
    save();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
#endif

// Every point of a save, in order; a kill at Renamed comes after the new content is in place.
inline constexpr detail::SaveStep kEverySaveStep[] = {detail::SaveStep::CreateTemp, detail::SaveStep::Write,
                                                      detail::SaveStep::Flush,      detail::SaveStep::Restrict,
                                                      detail::SaveStep::Rename,     detail::SaveStep::Renamed};

}  // namespace qel::testing
