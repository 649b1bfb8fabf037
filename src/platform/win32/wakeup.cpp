#include "platform/wakeup.hpp"

#include <windows.h>

#include <new>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

// A manual-reset event: signalled from notify() until drain().
Wakeup::Wakeup() : fd_(win32::owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
  if (!fd_) throw std::bad_alloc();
}

void Wakeup::notify() { ::SetEvent(win32::h(fd_)); }

void Wakeup::drain() { ::ResetEvent(win32::h(fd_)); }

}  // namespace qel::platform
