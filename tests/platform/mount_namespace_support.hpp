#pragma once
// Runs test work in a child process with a mount namespace of its own, so that the mounts it
// makes (a removable drive under /run/media, a home under /var/home, a folder bound into a
// root) are seen by that child alone and end with it.
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace qel::testing {

// As root, or unprivileged where user namespaces are allowed. Answers what `work` returned, or
// nothing when no such namespace could be made or the child did not end normally.
inline std::optional<std::string> with_private_mounts(const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const int flags = CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    const std::string answer = work();
    for (std::size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(out[1], answer.data() + done, answer.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

// A fresh tmpfs on `folder` (which must exist), seen by this mount namespace only.
inline bool mount_tmpfs(const char* folder) { return ::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") == 0; }

}  // namespace qel::testing
#endif
