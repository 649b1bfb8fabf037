/*
 * Lists processes and answers questions about single ones. The walk takes a Toolhelp snapshot,
 * then opens each process for what the snapshot lacks: image path and creation time. The
 * single-process queries open by id through the same helper and read the error to tell an ended
 * process from one that refuses access. A process object outlives its process while a handle to it
 * is open, so where life matters a successful open is followed by a look at the handle's signal.
 */
#include "platform/processes.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/os_error.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

namespace {

// Start ticks are creation times (100 ns since 1601): the "boot" is 1601, 11644473600 s
// before the Unix epoch, kept modulo 2^64 so that boot + ticks / rate gives Unix seconds.
constexpr std::uint64_t kTicksPerSecond = 10000000ull;
// Unsigned wrap-around stands in for a negative number: adding 11644473600 seconds' worth of ticks
// gives exactly 0, the Unix epoch.
constexpr std::uint64_t k1601InUnixSeconds = 0ull - 11644473600ull;

struct Opened {
  FileHandle process;
  DWORD error = NO_ERROR;
};

// Ids of zero or below get the error Windows itself gives for an id that no process has, so
// callers test for one code.
Opened open_process(int pid, DWORD access) {
  Opened o;
  if (pid <= 0) {
    o.error = ERROR_INVALID_PARAMETER;
    return o;
  }
  HANDLE p = ::OpenProcess(access, FALSE, static_cast<DWORD>(pid));
  // Read at once, before another call can replace the thread's last error.
  if (!p) o.error = ::GetLastError();
  o.process = owned(p);
  return o;
}

// The buffer doubles from 260 characters while the path does not fit; the last try is at 33280,
// the first size past the 32768 limit.
std::optional<std::string> image_path_of(HANDLE process) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD len = static_cast<DWORD>(buf.size());
    if (::QueryFullProcessImageNameW(process, 0, buf.data(), &len)) {
      buf.resize(len);
      if (buf.empty()) return std::nullopt;
      return narrow(buf);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::uint64_t> creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return filetime_value(created);
}

// Ended: its handle is signalled (a process that is gone cannot be opened at all).
bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace

ProcessWalk walk_processes() {
  ProcessTable table;
  table.boot_time_s = k1601InUnixSeconds;
  table.ticks_per_second = kTicksPerSecond;
  table.comm_bytes = 0;  // the snapshot's executable file names are whole
  FileHandle snap = owned(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return ProcessWalkFailure::snapshot_failed("CreateToolhelp32Snapshot: " + os_error_text(last_win_error()));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(h(snap), &entry))
    return ProcessWalkFailure::broken_off("Process32First: " + os_error_text(last_win_error()));
  do {
    // Here continue jumps to the loop condition, so Process32NextW still moves on.
    if (entry.th32ProcessID == 0) continue;  // the idle process runs no program
    ProcessRow row;
    row.pid = static_cast<int>(entry.th32ProcessID);
    row.ppid = static_cast<int>(entry.th32ParentProcessID);
    row.comm = narrow(std::wstring_view(entry.szExeFile));
    Opened o = open_process(row.pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
    // A process that cannot be opened for another reason, such as denied access, keeps its row
    // with the snapshot's fields alone.
    if (o.process) {
      if (has_ended(h(o.process))) continue;
      row.image_path = image_path_of(h(o.process));
      row.image_path_unreadable = !row.image_path;
      row.start_ticks = creation_time(h(o.process)).value_or(0);
    } else if (o.error == ERROR_INVALID_PARAMETER) {
      continue;  // ended since the snapshot
    }
    table.rows.push_back(std::move(row));
  } while (::Process32NextW(h(snap), &entry));
  // Process32NextW also returns false on failure; without this test a partial table would pass for
  // a whole one.
  if (::GetLastError() != ERROR_NO_MORE_FILES)
    return ProcessWalkFailure::broken_off("Process32Next: " + os_error_text(last_win_error()));
  return table;
}

std::string image_base_name(std::string_view image_path) {
  const auto slash = image_path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? image_path : image_path.substr(slash + 1));
}

// Also answers for an ended process that some handle still keeps, since no signal is checked.
std::optional<std::uint64_t> process_start_ticks(int pid) {
  Opened o = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!o.process) return std::nullopt;
  return creation_time(h(o.process));
}

bool process_alive(int pid) {
  Opened o = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  // Denied access proves that the process exists.
  if (!o.process) return o.error == ERROR_ACCESS_DENIED;
  return !has_ended(h(o.process));
}

ProcessStart process_start(int pid) {
  if (pid <= 0) return {};
  Opened o = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!o.process) return {o.error == ERROR_INVALID_PARAMETER ? ProcessLookup::Ended : ProcessLookup::Unreadable, 0};
  if (has_ended(h(o.process))) return {};
  auto created = creation_time(h(o.process));
  if (!created) return {ProcessLookup::TimesUnreadable, 0};
  return {ProcessLookup::Running, *created};
}

}  // namespace qel::platform
