#include "platform/stack_thread.hpp"

#include <windows.h>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

namespace {

DWORD WINAPI entry(LPVOID arg) {
  try {
    (*static_cast<const std::function<void()>*>(arg))();
  } catch (...) {
  }
  return 0;
}

}  // namespace

bool run_on_thread_with_stack(const std::function<void()>& fn, std::size_t stack_bytes) {
  // The size reserves the stack; it is committed as it grows, as on Linux.
  FileHandle thread = win32::owned(::CreateThread(nullptr, stack_bytes, entry, const_cast<std::function<void()>*>(&fn),
                                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) return false;
  ::WaitForSingleObject(win32::h(thread), INFINITE);
  return true;
}

}  // namespace qel::platform
