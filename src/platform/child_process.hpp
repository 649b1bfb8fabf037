#pragma once
// The one way this program starts other programs: an argv array (never a shell), the
// full path used as given, inherited descriptors closed, pipes read in 64 KiB chunks,
// a time limit and a kill.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_handle.hpp"
#include "platform/result.hpp"

namespace qel::platform {

struct ChildOptions {
  // argv[0] is the program: a path containing "/" is used as is; a bare name is searched
  // in PATH only when search_path is true.
  std::vector<std::string> argv;
  bool search_path = false;
  std::optional<std::filesystem::path> working_dir;
  // Variables set (or replaced) for the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  // Written to the child's standard input, which is then closed (empty: closed at once).
  std::string stdin_data;
  // The child and its process group are killed when this passes.
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
  // Output beyond this many bytes per stream is read and dropped.
  std::size_t max_capture = 16 * 1024 * 1024;
  // Called with each chunk as it arrives (on the calling thread), in addition to capture.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Raised by another thread to kill the child early.
  const std::atomic<bool>* cancel = nullptr;
  // Asked at least every `poll_period` while the child runs (on the calling thread); false
  // kills it like `cancel`.
  std::function<bool()> keep_going;
  std::chrono::milliseconds poll_period{50};
};

struct ChildResult {
  bool exited = false;  // ended on its own with exit_code
  int exit_code = -1;
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool timed_out = false;
  bool cancelled = false;
  // Its exit status could not be read: it was killed, and exit_code means nothing.
  bool status_unknown = false;
  std::string out;
  std::string err;
};

// Runs to the end (or the time limit / cancel). Error only when it could not be started:
// "message (os error N)".
Result<ChildResult> run_child(const ChildOptions& options);

// Starts a program that outlives this process (own session, standard streams on
// /dev/null, no descriptors inherited) and does not wait for it.
Status start_detached(const std::vector<std::string>& argv,
                      const std::optional<std::filesystem::path>& working_dir = std::nullopt);

// A child that keeps running while this process talks to it over its standard input (a
// socket: a write after the child quit fails with EPIPE instead of raising SIGPIPE) and
// standard output (a pipe); standard error goes to /dev/null. It runs in its own process
// group, gets SIGKILL when this process dies, and is killed and reaped when the handle
// goes away.
struct StartOptions {
  std::vector<std::string> argv;  // argv[0]: the full path of the program
  std::optional<std::filesystem::path> working_dir;
  // The child's whole environment (nothing is inherited).
  std::vector<std::pair<std::string, std::string>> env;
};

class StartedChild {
 public:
  // Error "message (os error N)" when it could not be started.
  static Result<StartedChild> start(const StartOptions& options);

  StartedChild() = default;
  StartedChild(StartedChild&& other) noexcept;
  StartedChild& operator=(StartedChild&& other) noexcept;
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild() { kill_and_reap(); }

  int pid() const { return pid_; }
  // The parent's ends; empty once taken.
  FileHandle take_stdin() { return std::move(stdin_); }
  FileHandle take_stdout() { return std::move(stdout_); }
  // SIGKILL to the group, then waits until the child has exited. Idempotent.
  void kill_and_reap();

 private:
  int pid_ = -1;
  FileHandle stdin_;
  FileHandle stdout_;
#ifdef _WIN32
  // The process, and the job that takes it (and whatever it starts) down with this process.
  FileHandle process_;
  FileHandle job_;
#endif
};

// Writes every byte to a child's standard input socket; error text when the child is gone.
Status write_to_child(const FileHandle& input, std::string_view bytes);
// Where the standard streams of a program that start_program starts go.
struct ProgramOutput {
  // Standard input on /dev/null; standard output and error to `file` (created mode 0600 or
  // emptied, never through a link at its name) so that what a console program says stays
  // readable; to /dev/null when none is given or it cannot be opened.
  std::optional<std::filesystem::path> file;
  // Instead, as the user's own start gives them: this process's three standard streams,
  // inherited unchanged. On Windows the program is created with no extra flags (no hidden
  // window, no detaching), so a console program shows its own console when this process has
  // none.
  bool inherited = false;
};

// Starts `program` (a full path, no arguments) in `working_dir`, in a process group of its
// own, with no descriptor inherited but its standard streams (see ProgramOutput). Answers once
// the program runs. Never waits for it and never stops it; a thread of this process reaps it
// when it ends, and it goes on running after this process ends.
struct StartedProgram {
  int pid = 0;
  // Its creation time on the FILETIME scale, read while it was still this process's unreaped
  // child (its id could not be reused yet), so also for a program that ended at once.
  std::uint64_t started_filetime = 0;
  // A handle on exactly this process (a pidfd), taken before it could be reaped; empty when
  // the system offers none.
  FileHandle handle;
};
Result<StartedProgram> start_program(const std::filesystem::path& program, const std::filesystem::path& working_dir,
                                     const ProgramOutput& output = {});
// Whether the started program ends within `window` (answers as soon as it does); false when
// there is no handle to watch.
bool program_ended_within(const StartedProgram& program, std::chrono::milliseconds window);

}  // namespace qel::platform
