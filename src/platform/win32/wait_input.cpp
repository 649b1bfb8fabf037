/*
 * Waits until one of several handles has input or a deadline passes. Pipes are polled and other
 * handles waited on, both in one loop that works out its next wait from the time left. True means
 * that a read is worth trying, not that data is there.
 */
#include "platform/wait_input.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

namespace {

// An anonymous pipe cannot be waited on: it is looked at with PeekNamedPipe between short waits
// on the other handles.
constexpr DWORD kPipeLookMs = 10;

bool pipe_ready(HANDLE pipe) {
  DWORD available = 0;
  // Reported as ready, so that the caller's read meets the end or the error.
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;  // writer gone or failure
  return available > 0;
}

}  // namespace

bool wait_for_input(std::initializer_list<NativeHandle> handles,
                    std::optional<std::chrono::steady_clock::time_point> until) {
  std::vector<HANDLE> pipes, objects;
  for (NativeHandle n : handles) (::GetFileType(h(n)) == FILE_TYPE_PIPE ? pipes : objects).push_back(h(n));
  if (objects.size() > MAXIMUM_WAIT_OBJECTS) return true;
  for (;;) {
    for (HANDLE p : pipes)
      if (pipe_ready(p)) return true;
    DWORD slice = pipes.empty() ? INFINITE : kPipeLookMs;
    if (until) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // The cast cut off a fraction, so one is added: 2.7 ms left becomes 2, then 3. The cap keeps
      // the value within a DWORD and below INFINITE.
      slice = std::min<DWORD>(slice, static_cast<DWORD>(std::min<long long>(left + 1, 60'000)));
    }
    if (objects.empty()) {
      ::Sleep(slice);
      continue;
    }
    const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(objects.size()), objects.data(), FALSE, slice);
    if (r == WAIT_TIMEOUT) continue;
    return true;
  }
}

}  // namespace qel::platform
