#pragma once
// Runs a piece of a test as another local user ("nobody"), as an attacker on the same machine
// would be. Only root can switch users: without root the caller skips that case and says why.
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <optional>

namespace qel::testing {

#ifdef _WIN32
inline constexpr const char* kOtherUserSkipped =
    "Wine runs every program as its one user; the other-user case is skipped";
#else
inline constexpr const char* kOtherUserSkipped =
    "switching to another user (nobody) needs root; the other-user case is skipped";
#endif

// The exit code of `work` run in a child process as "nobody" (no supplementary groups); nothing
// when this process cannot switch users.
inline std::optional<int> run_as_nobody(const std::function<int()>& work) {
#ifdef _WIN32
  (void)work;
  return std::nullopt;
#else
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) return std::nullopt;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    ::_exit(work());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 125)
    return std::nullopt;
  return WEXITSTATUS(status);
#endif
}

}  // namespace qel::testing
