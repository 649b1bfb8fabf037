#pragma once
// The plain window requests of the main window: un-minimise, show without taking the focus,
// focus, hide. Each ignores what the system refuses.
#include <windows.h>

namespace qel::shell::win32 {

void unminimize_window(HWND window);
void show_window_without_focus(HWND window);
void focus_window(HWND window);
void hide_window(HWND window);

}  // namespace qel::shell::win32
