#include "platform/child_process.hpp"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// What run_child reports for a child it had to kill, as SIGKILL does on Linux.
constexpr int kKilled = 9;

Error os_fail(DWORD err) { return fail(os_error_text(static_cast<int>(err))); }

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) cmd += L' ';
    append_quoted(cmd, wide(argv[i]));
  }
  return cmd;
}

std::optional<std::filesystem::path> resolve_program(const std::string& name, bool search_path) {
  std::filesystem::path given(wide(name));
  if (name.find_first_of("/\\") != std::string::npos || !search_path) return given.make_preferred();
  const std::wstring path_var = wide(env_var("PATH").value_or(""));
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(L';', start);
    if (end == std::wstring::npos) end = path_var.size();
    const std::filesystem::path dir(path_var.substr(start, end - start));
    // Only absolute entries: never the current folder.
    if (dir.is_absolute()) {
      for (const wchar_t* ext : {L"", L".exe"}) {
        std::filesystem::path candidate = dir / (given.native() + ext);
        const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// A sorted Unicode environment block: this process's variables (unless `inherit` is false),
// minus `unset`, plus `set`. Names compare without case, as Windows does.
std::wstring environment_block(bool inherit, const std::vector<std::pair<std::string, std::string>>& set,
                               const std::vector<std::string>& unset) {
  std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
  if (inherit) {
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
        const std::wstring kv(e);
        const auto eq = kv.find(L'=', 1);  // "=C:=C:\x" entries start with '='
        if (eq != std::wstring::npos) vars[upper(kv.substr(0, eq))] = kv;
      }
      ::FreeEnvironmentStringsW(block);
    }
  }
  for (const auto& name : unset) vars.erase(upper(wide(name)));
  for (const auto& [k, v] : set) vars[upper(wide(k))] = wide(k) + L"=" + wide(v);
  std::wstring out;
  for (const auto& [k, kv] : vars) out += kv, out += L'\0';
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// A pipe whose child end (read end when `child_reads`) is inheritable.
bool make_pipe(FileHandle& parent, FileHandle& child, bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  SECURITY_ATTRIBUTES sa = inheritable();
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  FileHandle rh = owned(r), wh = owned(w);
  ::SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
  parent = std::move(child_reads ? wh : rh);
  child = std::move(child_reads ? rh : wh);
  return true;
}

FileHandle null_device() {
  SECURITY_ATTRIBUTES sa = inheritable();
  return owned(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));
}

struct Launched {
  FileHandle process;
  FileHandle job;
  DWORD pid = 0;
};

struct LaunchRequest {
  std::filesystem::path program;
  std::wstring cmdline;
  const std::wstring* env = nullptr;  // nullptr: this process's environment
  std::optional<std::filesystem::path> cwd;
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  // In a job of its own that kills it (and what it starts) when the job is closed or
  // terminated; otherwise detached from this process, its console and its job.
  bool in_job = true;
};

// Whether CreateProcessW's answer names a Windows process it made. Wine also answers success
// for a Unix program, which it runs outside its Windows processes: the handles and ids it then
// hands back are whatever its stack held, and closing such a "handle" closes whichever handle
// of this process has that value (a standard stream's, for one). Only handles that name the
// process and thread the answer gives are taken.
bool made_windows_process(const PROCESS_INFORMATION& pi) {
  return pi.dwProcessId != 0 && ::GetProcessId(pi.hProcess) == pi.dwProcessId &&
         ::GetThreadId(pi.hThread) == pi.dwThreadId;
}

Result<Launched> launch(const LaunchRequest& request) {
  // Exactly the three standard handles are inherited, nothing else.
  std::vector<HANDLE> handles;
  for (HANDLE x : {request.in, request.out, request.err})
    if (x && std::find(handles.begin(), handles.end(), x) == handles.end()) handles.push_back(x);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return os_fail(::GetLastError());
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)>
      attrs_owner(attrs, ::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
    return os_fail(::GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = request.in;
  si.StartupInfo.hStdOutput = request.out;
  si.StartupInfo.hStdError = request.err;
  si.lpAttributeList = attrs;

  Launched l;
  if (request.in_job) {
    l.job = owned(::CreateJobObjectW(nullptr, nullptr));
    if (!l.job) return os_fail(::GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h(l.job), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return os_fail(::GetLastError());
  }
  std::wstring cmd = request.cmdline;  // CreateProcessW may write into it
  const std::wstring cwd = request.cwd ? request.cwd->native() : std::wstring();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  flags |= request.in_job ? CREATE_SUSPENDED : DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD f) {
    return ::CreateProcessW(request.program.c_str(), cmd.data(), nullptr, nullptr, TRUE, f,
                            request.env ? const_cast<wchar_t*>(request.env->c_str()) : nullptr,
                            cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  };
  BOOL ok = create(flags);
  // Inside a job that allows no breakaway the child simply stays in it.
  if (!ok && !request.in_job && ::GetLastError() == ERROR_ACCESS_DENIED)
    ok = create(flags & ~CREATE_BREAKAWAY_FROM_JOB);
  if (!ok) return os_fail(::GetLastError());
  if (!made_windows_process(pi)) {
    // Started, but nothing of it can be put in a job, waited for or stopped.
    if (request.in_job) return os_fail(ERROR_BAD_EXE_FORMAT);
    return Launched{};
  }
  l.process = owned(pi.hProcess);
  FileHandle thread = owned(pi.hThread);
  l.pid = pi.dwProcessId;
  if (request.in_job) {
    if (!::AssignProcessToJobObject(h(l.job), pi.hProcess)) {
      const DWORD err = ::GetLastError();
      ::TerminateProcess(pi.hProcess, 1);
      return os_fail(err);
    }
    ::ResumeThread(pi.hThread);
  }
  return l;
}

// Chunks the reader threads hand to the calling thread, which alone runs the callbacks.
struct Streams {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<int, std::string>> chunks;  // stream 1 or 2
  bool open[3] = {false, true, true};
};

void read_stream(std::shared_ptr<Streams> s, std::shared_ptr<FileHandle> pipe, int which) {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h(*pipe), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) break;
    std::lock_guard lock(s->mutex);
    s->chunks.emplace_back(which, buf.substr(0, n));
    s->changed.notify_all();
  }
  std::lock_guard lock(s->mutex);
  s->open[which] = false;
  s->changed.notify_all();
}

}  // namespace

Result<ChildResult> run_child(const ChildOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return os_fail(ERROR_FILE_NOT_FOUND);
  auto program = resolve_program(options.argv[0], options.search_path);
  if (!program) return os_fail(ERROR_FILE_NOT_FOUND);
  const std::wstring env = environment_block(true, options.env_set, options.env_unset);

  FileHandle in_parent, in_child, out_parent, out_child, err_parent, err_child;
  if (!make_pipe(in_parent, in_child, true) || !make_pipe(out_parent, out_child, false) ||
      !make_pipe(err_parent, err_child, false))
    return os_fail(::GetLastError());
  LaunchRequest request;
  request.program = *program;
  request.cmdline = command_line(options.argv);
  request.env = &env;
  request.cwd = options.working_dir;
  request.in = h(in_child);
  request.out = h(out_child);
  request.err = h(err_child);
  auto launched = launch(request);
  if (!launched) return launched.take_error();
  in_child.reset();
  out_child.reset();
  err_child.reset();
  Launched& child = launched.value();

  // The pipes are read (and standard input written) by threads of their own that only hand
  // bytes over; they end when the pipes break, whether or not anyone still waits for them.
  auto streams = std::make_shared<Streams>();
  std::thread(read_stream, streams, std::make_shared<FileHandle>(std::move(out_parent)), 1).detach();
  std::thread(read_stream, streams, std::make_shared<FileHandle>(std::move(err_parent)), 2).detach();
  if (!options.stdin_data.empty()) {
    auto input = std::make_shared<FileHandle>(std::move(in_parent));
    auto data = std::make_shared<std::string>(options.stdin_data);
    std::thread([input, data] {
      std::string_view left(*data);
      while (!left.empty()) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), kReadChunk));
        if (!::WriteFile(h(*input), left.data(), chunk, &put, nullptr) || put == 0) break;
        left.remove_prefix(put);
      }
    }).detach();
  }
  in_parent.reset();

  ChildResult result;
  bool killed = false;
  std::chrono::steady_clock::time_point killed_at{};
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  const auto period = std::chrono::milliseconds(std::max<long long>(1, options.poll_period.count()));
  auto kill_all = [&] {
    if (!killed) {
      ::TerminateJobObject(h(child.job), 1);
      killed = true;
      killed_at = std::chrono::steady_clock::now();
    }
  };
  auto stop_requested = [&] {
    return (options.cancel && options.cancel->load()) || (options.keep_going && !killed && !options.keep_going());
  };
  auto deliver = [&](int which, std::string_view chunk) {
    std::string& capture = which == 1 ? result.out : result.err;
    if (capture.size() < options.max_capture)
      capture.append(chunk.substr(0, std::min(chunk.size(), options.max_capture - capture.size())));
    const auto& cb = which == 1 ? options.on_stdout : options.on_stderr;
    if (cb) cb(chunk);
  };

  for (;;) {
    if (stop_requested()) {
      result.cancelled = true;
      kill_all();
    }
    const auto now = std::chrono::steady_clock::now();
    if (!killed && now >= deadline) {
      result.timed_out = true;
      kill_all();
    }
    std::deque<std::pair<int, std::string>> ready;
    bool streams_open;
    {
      std::unique_lock lock(streams->mutex);
      auto wait = period;
      if (!killed) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (streams->chunks.empty() && (streams->open[1] || streams->open[2]))
        streams->changed.wait_for(lock, std::max(wait, std::chrono::milliseconds(0)));
      ready.swap(streams->chunks);
      streams_open = streams->open[1] || streams->open[2];
    }
    for (const auto& [which, chunk] : ready) deliver(which, chunk);
    if (!streams_open) break;
    // Killed, yet something outside the job still holds a pipe: stop waiting for it.
    if (killed && std::chrono::steady_clock::now() - killed_at > std::chrono::seconds(2)) break;
  }

  // Streams closed but the child may still run: wait for it within the time limit.
  for (;;) {
    const DWORD w = ::WaitForSingleObject(h(child.process), killed ? INFINITE : static_cast<DWORD>(period.count()));
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_FAILED) {
      result.status_unknown = true;
      kill_all();
      break;
    }
    if (stop_requested()) {
      result.cancelled = true;
      kill_all();
    } else if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill_all();
    }
  }
  DWORD code = 0;
  if (result.status_unknown) {
  } else if (killed) {
    result.signal = kKilled;
  } else if (::GetExitCodeProcess(h(child.process), &code)) {
    result.exited = true;
    result.exit_code = static_cast<int>(code);
  } else {
    result.status_unknown = true;
  }
  return result;
}

StartedChild::StartedChild(StartedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      process_(std::move(other.process_)),
      job_(std::move(other.job_)) {}

StartedChild& StartedChild::operator=(StartedChild&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    process_ = std::move(other.process_);
    job_ = std::move(other.job_);
  }
  return *this;
}

void StartedChild::kill_and_reap() {
  stdin_.reset();
  stdout_.reset();
  if (job_) ::TerminateJobObject(h(job_), 1);
  if (process_) ::WaitForSingleObject(h(process_), INFINITE);
  process_.reset();
  job_.reset();
  pid_ = -1;
}

Result<StartedChild> StartedChild::start(const StartOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return os_fail(ERROR_FILE_NOT_FOUND);
  const std::wstring env = environment_block(false, options.env, {});
  FileHandle in_parent, in_child, out_parent, out_child;
  if (!make_pipe(in_parent, in_child, true) || !make_pipe(out_parent, out_child, false))
    return os_fail(::GetLastError());
  FileHandle null_out = null_device();
  if (!null_out) return os_fail(::GetLastError());
  LaunchRequest request;
  request.program = std::filesystem::path(wide(options.argv[0])).make_preferred();
  request.cmdline = command_line(options.argv);
  request.env = &env;
  request.cwd = options.working_dir;
  request.in = h(in_child);
  request.out = h(out_child);
  request.err = h(null_out);
  auto launched = launch(request);
  if (!launched) return launched.take_error();
  StartedChild child;
  child.pid_ = static_cast<int>(launched->pid);
  child.process_ = std::move(launched->process);
  child.job_ = std::move(launched->job);
  child.stdin_ = std::move(in_parent);
  child.stdout_ = std::move(out_parent);
  return child;
}

Status write_to_child(const FileHandle& input, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kReadChunk));
    if (!::WriteFile(h(input), bytes.data(), chunk, &put, nullptr)) return os_fail(::GetLastError());
    if (put == 0) return os_fail(ERROR_BROKEN_PIPE);
    bytes.remove_prefix(put);
  }
  return {};
}

namespace {

// Started outside any job of ours, with the standard streams on NUL; not waited for.
Result<DWORD> start_free(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
  if (argv.empty() || argv[0].empty()) return os_fail(ERROR_FILE_NOT_FOUND);
  FileHandle null_io = null_device();
  if (!null_io) return os_fail(::GetLastError());
  LaunchRequest request;
  request.program = std::filesystem::path(wide(argv[0])).make_preferred();
  request.cmdline = command_line(argv);
  request.cwd = cwd;
  request.in = request.out = request.err = h(null_io);
  request.in_job = false;
  auto launched = launch(request);
  if (!launched) return launched.take_error();
  return launched->pid;
}

}  // namespace

Status start_detached(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& working_dir) {
  auto started = start_free(argv, working_dir);
  if (!started) return started.take_error();
  return {};
}

namespace {

// A current directory cannot be given in the \\?\ form: the same folder without it.
std::filesystem::path plain_directory(const std::filesystem::path& dir) {
  const std::wstring& text = dir.native();
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + text.substr(8));
  if (text.rfind(L"\\\\?\\", 0) == 0 && text.size() >= 6 && text[5] == L':')
    return std::filesystem::path(text.substr(4));
  return dir;
}

// As the user's own start: the environment and this process's standard handles unchanged and
// no other flag, so a console program gets a console window of its own when this process has
// none. Only the standard handles are inherited; without any (a windowed process) nothing is,
// and the program's new console gives it its own.
Result<Launched> launch_as_user(const LaunchRequest& request) {
  std::vector<FileHandle> copies(3);
  HANDLE std_handles[3] = {};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  std::vector<HANDLE> inherit;
  for (int i = 0; i < 3; ++i) {
    const HANDLE own = ::GetStdHandle(which[i]);
    if (!own || own == INVALID_HANDLE_VALUE) continue;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
      continue;
    copies[i] = owned(copy);
    std_handles[i] = copy;
    inherit.push_back(copy);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  std::vector<unsigned char> attr_buf;
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)>
      attrs_owner(nullptr, ::DeleteProcThreadAttributeList);
  DWORD flags = 0;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buf.resize(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return os_fail(::GetLastError());
    attrs_owner.reset(attrs);
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr))
      return os_fail(::GetLastError());
    si.lpAttributeList = attrs;
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_handles[0];
    si.StartupInfo.hStdOutput = std_handles[1];
    si.StartupInfo.hStdError = std_handles[2];
    // Only says that the start information carries the handle list.
    flags = EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring cmd = request.cmdline;  // CreateProcessW may write into it
  const std::wstring cwd = request.cwd ? request.cwd->native() : std::wstring();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(request.program.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                        nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi))
    return os_fail(::GetLastError());
  Launched l;
  if (!made_windows_process(pi)) return l;
  l.process = owned(pi.hProcess);
  FileHandle thread = owned(pi.hThread);
  l.pid = pi.dwProcessId;
  return l;
}

}  // namespace

Result<StartedProgram> start_program(const std::filesystem::path& program, const std::filesystem::path& working_dir,
                                     const ProgramOutput& output_to) {
  const std::optional<std::filesystem::path>& output_file = output_to.file;
  FileHandle null_io = null_device();
  if (!null_io) return os_fail(::GetLastError());
  FileHandle output;
  if (output_file && !output_to.inherited) {
    // Never through a reparse point; a folder or device is not written to.
    SECURITY_ATTRIBUTES sa = inheritable();
    output = owned(::CreateFileW(output_file->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, OPEN_ALWAYS,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    std::error_code ec;
    const HandleKind k = output ? kind_of_handle(h(output), ec) : HandleKind{};
    FILE_END_OF_FILE_INFO eof{};
    if (output && (ec || !k.disk || k.directory || k.reparse ||
                   !::SetFileInformationByHandle(h(output), FileEndOfFileInfo, &eof, sizeof eof)))
      output.reset();
  }
  LaunchRequest request;
  request.program = std::filesystem::path(program).make_preferred();
  request.cmdline = command_line({utf8_text(program)});
  request.cwd = plain_directory(working_dir);
  request.in = h(null_io);
  request.out = request.err = output ? h(output) : h(null_io);
  request.in_job = false;
  auto launched = output_to.inherited ? launch_as_user(request) : launch(request);
  if (!launched) return launched.take_error();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h(launched->process), &created, &exited, &kernel, &user))
    return fail("process start time unreadable");
  return StartedProgram{static_cast<int>(launched->pid), filetime_value(created), std::move(launched->process)};
}

bool program_ended_within(const StartedProgram& program, std::chrono::milliseconds window) {
  if (!program.handle) return false;
  const auto ms = std::max<std::int64_t>(0, window.count());
  return ::WaitForSingleObject(h(program.handle), static_cast<DWORD>(std::min<std::int64_t>(ms, INFINITE - 1))) ==
         WAIT_OBJECT_0;
}

}  // namespace qel::platform
