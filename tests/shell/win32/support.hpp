#pragma once
// Helpers for driving real Win32 windows from a test: pumping the thread's messages until a
// condition holds, and finding a dialog or menu this process shows.
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

namespace qel::shell::win32::testing {

// Dispatches this thread's messages until `done` holds or `limit` passes; true when it held.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// A visible top-level window of this process of the given class, or null.
inline HWND find_own_window(const wchar_t* window_class) {
  struct Search {
    const wchar_t* cls;
    HWND found;
  } search{window_class, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t cls[64];
        if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) && GetClassNameW(hwnd, cls, 64) &&
            std::wstring(cls) == s->cls) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline std::wstring window_text(HWND hwnd) {
  wchar_t buf[1024];
  const int n = GetWindowTextW(hwnd, buf, 1024);
  return std::wstring(buf, n > 0 ? n : 0);
}

}  // namespace qel::shell::win32::testing
