#include "shell/win32/window_requests.hpp"

namespace qel::shell::win32 {

void unminimize_window(HWND window) {
  if (window && IsIconic(window)) ShowWindow(window, SW_RESTORE);
}

void show_window_without_focus(HWND window) {
  if (window && !IsWindowVisible(window)) ShowWindow(window, SW_SHOWNA);
}

void focus_window(HWND window) {
  if (!window) return;
  // A background process may not take the foreground; the taskbar button flashes instead.
  if (!SetForegroundWindow(window)) FlashWindow(window, TRUE);
  SetFocus(window);
}

void hide_window(HWND window) {
  if (window) ShowWindow(window, SW_HIDE);
}

}  // namespace qel::shell::win32
