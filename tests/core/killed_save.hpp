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
inline ::qel::detail::SaveStep g_kill_at = ::qel::detail::SaveStep::None;
inline int g_steps_left = 0;

// Runs `save` in a forked child with `hook` called at each step; true when the child died of
// SIGKILL, false when it finished.
inline bool killed_in_child(::qel::detail::SaveStepHook hook, const std::function<void()>& save) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::qel::detail::set_save_step_hook(hook);
    save();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// True when the child died at `step`; false when the save never reached it (the child then
// finished the save and exited).
inline bool kill_save_at(::qel::detail::SaveStep step, const std::function<void()>& save) {
  g_kill_at = step;
  return killed_in_child(
      [](::qel::detail::SaveStep reached) {
        if (reached == g_kill_at) ::raise(SIGKILL);
      },
      save);
}

// The same at the `nth` step reached (from 1), counting every step of every save that `save`
// makes: an operation made of several saves is ended between and inside each of them.
inline bool kill_at_step_count(int nth, const std::function<void()>& save) {
  g_steps_left = nth;
  return killed_in_child(
      [](::qel::detail::SaveStep) {
        if (--g_steps_left == 0) ::raise(SIGKILL);
      },
      save);
}
#endif

// Every point of a save, in order; a kill at Renamed comes after the new content is in place.
inline constexpr ::qel::detail::SaveStep kEverySaveStep[] = {
    ::qel::detail::SaveStep::CreateTemp, ::qel::detail::SaveStep::Write,   ::qel::detail::SaveStep::Flush,
    ::qel::detail::SaveStep::Restrict,   ::qel::detail::SaveStep::KeepOld, ::qel::detail::SaveStep::Rename,
    ::qel::detail::SaveStep::Renamed};

}  // namespace qel::testing
