#include "platform/parent_watch.hpp"

#include <windows.h>

#include <thread>

#include "platform/processes.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

namespace {

std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return filetime_value(created);
}

}  // namespace

void end_with_parent() {
  auto table = walk_processes();
  if (!table) return;
  const int self = static_cast<int>(::GetCurrentProcessId());
  int parent_pid = 0;
  for (const auto& row : table->rows)
    if (row.pid == self) parent_pid = row.ppid;
  if (parent_pid <= 0) return;
  FileHandle parent =
      owned(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(parent_pid)));
  // Windows keeps the parent's id after it ends and may give it to a newer process: a
  // process created after this one is not the parent.
  if (!parent || creation_time(h(parent)) > creation_time(::GetCurrentProcess())) {
    ::TerminateProcess(::GetCurrentProcess(), 1);
    return;
  }
  std::thread([parent = std::move(parent)] {
    ::WaitForSingleObject(h(parent), INFINITE);
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }).detach();
}

}  // namespace qel::platform
