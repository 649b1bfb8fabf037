/*
 * Runs other programs with fork and execve: to completion with captured output, as a helper fed
 * through its stdin, detached, or watched through a pidfd. prepare builds arguments and
 * environment before the fork, because the child may then only make async-signal-safe calls.
 * exec_child places the streams and execs; a failure travels back as an errno through a
 * close-on-exec pipe, which a successful exec simply closes. The parent has to close its own write
 * end before exec_error reads, or that read would never see the end.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/env.hpp"
#include "platform/file_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/processes.hpp"

extern char** environ;

namespace qel::platform {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// argv and envp point into the strings of args and envs, so those vectors must not change once the
// pointers are taken. Moving the struct keeps the strings where they are; a copy would still point
// into its source.
struct Prepared {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> envs;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::optional<std::string> resolve_program(const std::string& name, bool search_path) {
  if (name.find('/') != std::string::npos || !search_path) return name;
  std::string path_var = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    // An empty PATH entry would mean the current folder: never search there.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<Prepared> prepare(const std::vector<std::string>& argv, bool search_path,
                         const std::vector<std::pair<std::string, std::string>>& env_set,
                         const std::vector<std::string>& env_unset) {
  if (argv.empty() || argv[0].empty()) return fail(os_error_text(ENOENT));
  Prepared p;
  auto program = resolve_program(argv[0], search_path);
  if (!program) return fail(os_error_text(ENOENT));
  p.program = *program;
  p.args = argv;
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before setting, so a name in both lists ends up with its new value: unset A and
  // set A=2 gives A=2.
  for (const auto& name : env_unset) env.erase(name);
  for (const auto& [k, v] : env_set) env[k] = v;
  for (const auto& [k, v] : env) p.envs.push_back(k + "=" + v);
  // Pointers are taken only now that the string vectors are full: a later push_back could move the
  // strings and leave them dangling. execve needs the closing null in both arrays.
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.envs) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// Child side after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const Prepared& p, int in_fd, int out_fd, int err_fd, const char* cwd, int report_fd,
                             bool new_session, pid_t die_with = 0) {
  // A blocked-signal mask and an ignored SIGPIPE would both survive exec, so the new program gets
  // an empty mask and the default action.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (die_with != 0) {
    // Killed with the parent; a parent already gone by now would never send it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != die_with) _exit(127);
  }
  // Either way the child leads its own process group, so a kill of -pid also reaches the
  // descendants that stay in it; a new session has no controlling terminal either.
  if (new_session) {
    setsid();
  } else {
    setpgid(0, 0);
  }
  // A stream that stays where it is keeps its descriptor, open or not.
  if ((in_fd != 0 && dup2(in_fd, 0) < 0) || (out_fd != 1 && dup2(out_fd, 1) < 0) ||
      (err_fd != 2 && dup2(err_fd, 2) < 0))
    goto fail;
  // dup2 leaves close-on-exec off on the copy, so the flag is set again on 3. Without it the new
  // program would hold the pipe open and the parent's exec_error would keep waiting.
  if (report_fd != 3) {
    if (dup2(report_fd, 3) < 0) goto fail;
  }
  // Only the three streams and the exec-report pipe (closed on exec) survive.
  fcntl(3, F_SETFD, FD_CLOEXEC);
  if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 65536; ++fd) close(fd);  // kernels before close_range
  }
  if (cwd && chdir(cwd) != 0) goto fail;
  execve(p.program.c_str(), p.argv.data(), p.envp.data());
fail : {
  int err = errno;
  ssize_t ignored = write(3, &err, sizeof err);
  (void)ignored;
  _exit(127);
}
}

// Reads the exec-report pipe: 0 when exec succeeded, else the child's errno.
int exec_error(int report_read) {
  int err = 0;
  ssize_t n;
  do {
    n = read(report_read, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A successful exec closes the pipe and read returns 0; a missing program sends an int holding
  // ENOENT (2), small enough for a pipe to deliver whole.
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

// Works in three stages: start the child and learn whether exec worked, pump the streams until
// both outputs are closed, then collect the exit status. The last two watch the time limit and the
// stop request, and either one kills the process group.
Result<ChildResult> run_child(const ChildOptions& options) {
  auto prepared = prepare(options.argv, options.search_path, options.env_set, options.env_unset);
  if (!prepared) return prepared.take_error();
  const Prepared& p = prepared.value();
  std::string cwd = options.working_dir ? options.working_dir->string() : std::string();

  int in_pair[2], out_pipe[2], err_pipe[2], report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return fail(os_error_text(errno));
  FileHandle in_parent(in_pair[0]), in_child(in_pair[1]);
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileHandle out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileHandle err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileHandle report_read(report[0]), report_write(report[1]);
  // The child only reads its end; stdin is a socket so that a child that quits early gives
  // EPIPE on send (MSG_NOSIGNAL) instead of a SIGPIPE for this whole process.
  shutdown(in_child.fd(), SHUT_WR);

  pid_t pid = fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    exec_child(p, in_child.fd(), out_write.fd(), err_write.fd(), cwd.empty() ? nullptr : cwd.c_str(), report_write.fd(),
               false);
  }
  // Both sides set the group, so it exists before the first kill whichever of them runs first.
  // After the child's exec this call fails, which does no harm: the child has made the group
  // itself.
  setpgid(pid, pid);
  // An output pipe reaches its end only when all its write ends are closed, so keeping ours would
  // leave the loop below waiting.
  in_child.reset();
  out_write.reset();
  err_write.reset();
  report_write.reset();
  if (int err = exec_error(report_read.fd()); err != 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(err));
  }

  ChildResult result;
  std::size_t stdin_off = 0;
  if (options.stdin_data.empty()) in_parent.reset();
  fcntl(out_read.fd(), F_SETFL, O_NONBLOCK);
  fcntl(err_read.fd(), F_SETFL, O_NONBLOCK);
  if (in_parent) fcntl(in_parent.fd(), F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  std::string buf(kReadChunk, '\0');
  bool killed = false;

  // The group and its leader are signalled once. The flag also takes the deadline out of the poll
  // time and turns the later waitpid into a blocking one.
  auto kill_group = [&] {
    if (!killed) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
    }
  };
  // Reads until the pipe is empty, which needs the non-blocking mode set above. Bytes past
  // max_capture are still read and passed on, so a full capture does not stall the child: with a
  // cap of 100, 90 held and a chunk of 20, 10 are kept and the callback gets 20.
  auto drain = [&](FileHandle& fd, std::string& capture, const std::function<void(std::string_view)>& cb) {
    for (;;) {
      ssize_t n = read(fd.fd(), buf.data(), buf.size());
      if (n > 0) {
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        if (capture.size() < options.max_capture)
          capture.append(chunk.substr(0, std::min(chunk.size(), options.max_capture - capture.size())));
        if (cb) cb(chunk);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of stream or error
      return;
    }
  };

  auto stop_requested = [&] {
    return (options.cancel && options.cancel->load()) || (options.keep_going && !killed && !options.keep_going());
  };
  // At least 1 ms, since a zero period would make the poll a busy loop and a negative one, after a
  // kill, an endless wait.
  const auto period = std::max<long long>(1, options.poll_period.count());

  // Depends on open outputs, not on the child's life: a descendant that inherited a pipe keeps the
  // loop going after the child has ended, until the deadline or a stop request kills the group.
  while (out_read || err_read) {
    if (stop_requested()) {
      result.cancelled = true;
      kill_group();
    }
    auto now = std::chrono::steady_clock::now();
    if (!killed && now >= deadline) {
      result.timed_out = true;
      kill_group();
    }
    pollfd fds[3];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_read) idx_out = nfds, fds[nfds++] = {out_read.fd(), POLLIN, 0};
    if (err_read) idx_err = nfds, fds[nfds++] = {err_read.fd(), POLLIN, 0};
    if (in_parent) idx_in = nfds, fds[nfds++] = {in_parent.fd(), POLLOUT, 0};
    int wait_ms = static_cast<int>(period);
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // Does not wait past the deadline: 30 ms left and a period of 50 give 30, and less than 1 ms
      // left gives 0.
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, period)));
    }
    int r = poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (idx_out >= 0 && fds[idx_out].revents) drain(out_read, result.out, options.on_stdout);
    if (idx_err >= 0 && fds[idx_err].revents) drain(err_read, result.err, options.on_stderr);
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        in_parent.reset();
      } else {
        ssize_t n = send(in_parent.fd(), options.stdin_data.data() + stdin_off, options.stdin_data.size() - stdin_off,
                         MSG_NOSIGNAL);
        if (n > 0) stdin_off += static_cast<std::size_t>(n);
        // A full socket (EAGAIN) or an interruption is tried again in a later round from the same
        // offset. Once everything is sent, closing the socket gives the child its end of input.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdin_off >= options.stdin_data.size()) in_parent.reset();
      }
    }
  }
  in_parent.reset();

  int status = 0;
  for (;;) {
    // A killed child is waited for outright. Otherwise WNOHANG returns 0 while it runs, so the
    // stop request and the deadline below stay in force.
    pid_t w = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Whatever it is doing, it is not left running unwatched.
      result.status_unknown = true;
      kill_group();
      break;
    }
    // Streams closed but the child still runs: wait for it within the time limit.
    if (stop_requested()) {
      result.cancelled = true;
      kill_group();
    } else if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill_group();
    } else {
      usleep(static_cast<useconds_t>(std::min<long long>(period, 10) * 1000));
    }
  }
  if (result.status_unknown) {
    // exit_code stays -1
  } else if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

StartedChild::StartedChild(StartedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_(std::move(other.stdin_)), stdout_(std::move(other.stdout_)) {}

StartedChild& StartedChild::operator=(StartedChild&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

void StartedChild::kill_and_reap() {
  stdin_.reset();
  stdout_.reset();
  // The guard matters: with -1 the calls below would signal process 1 and then every process this
  // one may signal, and with 0 its own group.
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Returns while the child still runs, with stderr sent to /dev/null and a SIGKILL set for the
// parent's end. The kernel ties that signal to the thread that forked, so the calling thread has
// to live as long as the child is needed.
Result<StartedChild> StartedChild::start(const StartOptions& options) {
  // Naming every inherited variable for removal leaves the child with options.env alone.
  std::vector<std::string> unset_all;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    if (auto eq = kv.find('='); eq != std::string::npos) unset_all.push_back(kv.substr(0, eq));
  }
  auto prepared = prepare(options.argv, false, options.env, unset_all);
  if (!prepared) return prepared.take_error();
  const Prepared& p = prepared.value();
  std::string cwd = options.working_dir ? options.working_dir->string() : std::string();

  int in_pair[2], out_pipe[2], report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return fail(os_error_text(errno));
  FileHandle in_parent(in_pair[0]), in_child(in_pair[1]);
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileHandle out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileHandle report_read(report[0]), report_write(report[1]);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return fail(os_error_text(errno));
  FileHandle null_fd(devnull);
  shutdown(in_child.fd(), SHUT_WR);
  shutdown(in_parent.fd(), SHUT_RD);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    exec_child(p, in_child.fd(), out_write.fd(), null_fd.fd(), cwd.empty() ? nullptr : cwd.c_str(), report_write.fd(),
               false, parent);
  }
  setpgid(pid, pid);
  in_child.reset();
  out_write.reset();
  report_write.reset();
  StartedChild child;
  child.pid_ = pid;
  if (int err = exec_error(report_read.fd()); err != 0) {
    child.kill_and_reap();
    return fail(os_error_text(err));
  }
  child.stdin_ = std::move(in_parent);
  child.stdout_ = std::move(out_read);
  return child;
}

// Needs a socket, as send fails on a pipe; with MSG_NOSIGNAL a closed peer gives EPIPE instead of
// a signal. Returns only once all bytes are taken or an error occurs, with no time limit of its
// own.
Status write_to_child(const FileHandle& input, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(input.fd(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{input.fd(), POLLOUT, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    return fail(os_error_text(n < 0 ? errno : EPIPE));
  }
  return {};
}

Status start_detached(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& working_dir) {
  auto prepared = prepare(argv, false, {}, {});
  if (!prepared) return prepared.take_error();
  const Prepared& p = prepared.value();
  std::string cwd = working_dir ? working_dir->string() : std::string();
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail(os_error_text(errno));
  FileHandle null_fd(devnull);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileHandle report_read(report[0]), report_write(report[1]);

  pid_t pid = fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    // The grandchild is re-parented to init, so it outlives us and leaves no zombie.
    pid_t grand = fork();
    if (grand < 0) {
      int err = errno;
      ssize_t ignored = write(report_write.fd(), &err, sizeof err);
      (void)ignored;
      _exit(127);
    }
    // The middle child leaves at once and its copy of the report pipe closes with it, so the
    // grandchild's exec decides what the parent reads.
    if (grand > 0) _exit(0);
    exec_child(p, null_fd.fd(), null_fd.fd(), null_fd.fd(), cwd.empty() ? nullptr : cwd.c_str(), report_write.fd(),
               true);
  }
  report_write.reset();
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (int err = exec_error(report_read.fd()); err != 0) return fail(os_error_text(err));
  return {};
}

Result<StartedProgram> start_program(const std::filesystem::path& program, const std::filesystem::path& working_dir,
                                     const ProgramOutput& output_to) {
  const std::optional<std::filesystem::path>& output_file = output_to.file;
  auto prepared = prepare({program.string()}, false, {}, {});
  if (!prepared) return prepared.take_error();
  const Prepared& p = prepared.value();
  const std::string cwd = working_dir.string();
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail(os_error_text(errno));
  FileHandle null_fd(devnull);
  FileHandle output;
  if (output_file && !output_to.inherited) {
    // Never through a link, never waiting on a FIFO; a special file is not written to.
    int fd = open(output_file->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      output = FileHandle(fd);
      struct stat st {};
      // Truncation waits until the file is known to be regular, which O_TRUNC in the open could
      // not do. Setting the flags to 0 turns O_NONBLOCK off again. If a step fails, the output
      // goes to /dev/null instead.
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0)
        output.reset();
    }
  }
  const int out_fd = output ? output.fd() : null_fd.fd();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileHandle report_read(report[0]), report_write(report[1]);

  pid_t pid = fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    if (output_to.inherited) exec_child(p, 0, 1, 2, cwd.c_str(), report_write.fd(), false);
    exec_child(p, null_fd.fd(), out_fd, out_fd, cwd.c_str(), report_write.fd(), false);
  }
  report_write.reset();
  const int err = exec_error(report_read.fd());
  // Not reaped yet, so the id still names this child even when it has already ended.
  const std::optional<std::uint64_t> started = start_filetime_of_unreaped(static_cast<int>(pid));
  // Has to come before the reaper thread starts: once reaped, the id could already name another
  // process. Without pidfd support the handle stays empty.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  FileHandle handle(pidfd >= 0 ? pidfd : -1);  // close-on-exec by itself
  // Reaped when it ends, whenever that is, so it never lingers as a zombie.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Checked after the thread is started so that a child whose exec failed is reaped as well.
  if (err != 0) return fail(os_error_text(err));
  if (!started) return fail("process start time unreadable");
  return StartedProgram{static_cast<int>(pid), *started, std::move(handle)};
}

bool program_ended_within(const StartedProgram& program, std::chrono::milliseconds window) {
  if (!program.handle) return false;
  // A pidfd reads as ready once its process has ended, reaped or not.
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    // Worked out anew in each round so that an interrupted poll does not stretch the window; a
    // window of 0 just asks for the present state.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{program.handle.fd(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace qel::platform
