#pragma once
// Runs a piece of a test as another local user ("nobody"), as an attacker on the same machine
// would be. Only root can switch users: without root the caller skips that case and says why.
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <new>
#include <optional>

namespace qel::testing {

#ifdef _WIN32
inline constexpr const char* kOtherUserSkipped =
    "Wine runs every program as its one user; the other-user case is skipped";
#else
inline constexpr const char* kOtherUserSkipped =
    "switching to another user (nobody) needs root; the other-user case is skipped";
#endif

#ifndef _WIN32
// Starts `work` in a child process as "nobody" (no supplementary groups) and returns its
// process id at once; the child ends with what `work` returns, or 125 when it could not switch.
// Nothing when this process cannot switch users.
inline std::optional<pid_t> start_as_nobody(const std::function<int()>& work) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) return std::nullopt;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    ::_exit(work());
  }
  return pid;
}

// An object that this process and the children it starts afterwards share (flags and counters
// between a test and its other-user processes); lock-free atomics in it work across them.
template <class T>
class SharedWithChildren {
 public:
  SharedWithChildren() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) value_ = new (p) T();
  }
  ~SharedWithChildren() {
    if (!value_) return;
    value_->~T();
    ::munmap(value_, sizeof(T));
  }
  SharedWithChildren(const SharedWithChildren&) = delete;
  SharedWithChildren& operator=(const SharedWithChildren&) = delete;
  explicit operator bool() const { return value_ != nullptr; }
  T* operator->() const { return value_; }

 private:
  T* value_ = nullptr;
};

// The exit code of a child started by start_as_nobody; nothing when it did not run as nobody.
inline std::optional<int> wait_for_nobody(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 125) return std::nullopt;
  return WEXITSTATUS(status);
}
#endif

// The exit code of `work` run in a child process as "nobody" (no supplementary groups); nothing
// when this process cannot switch users.
inline std::optional<int> run_as_nobody(const std::function<int()>& work) {
#ifdef _WIN32
  (void)work;
  return std::nullopt;
#else
  const auto pid = start_as_nobody(work);
  if (!pid) return std::nullopt;
  return wait_for_nobody(*pid);
#endif
}

}  // namespace qel::testing
