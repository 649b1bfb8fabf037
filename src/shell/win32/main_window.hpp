#pragma once
// The native window "main": frameless (the pages draw the title bar and grips), hidden at
// creation, centred on the primary screen's work area, with a taskbar button. It reports
// close requests, focus gains, resizes and moves to its handlers instead of acting on them;
// the shell's rules decide. Moved to a screen of another scale, it keeps its size in logical
// pixels (and its minimum) as the system suggests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/result.hpp"

namespace qel::shell::win32 {

struct MainWindowHandlers {
  std::function<void()> close_requested;
  std::function<void()> focus_gained;
  std::function<void(int width, int height)> resized;  // client size in physical pixels; not on minimise
  std::function<void()> moved;
  // The user's session ends (logoff, shutdown): the last chance to quit in order.
  std::function<void()> session_ending;
  // The window took the size and place the system gave it for a screen of another scale.
  std::function<void()> rescaled;
};

// Clips `window` to the union of `bands` (window coordinates, physical pixels); no bands
// removes the clip. False when the system refuses the region.
bool set_window_bands(HWND window, const std::vector<RECT>& bands);

class MainWindow {
 public:
  // `width` × `height` in logical pixels.
  static Result<std::unique_ptr<MainWindow>> create(const std::string& title, int width, int height,
                                                    MainWindowHandlers handlers);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND hwnd() const { return window_; }
  // Physical pixels per logical pixel: the window's DPI as the system last reported it.
  double scale() const { return dpi_ / 96.0; }
  SIZE inner_size() const;
  RECT outer_rect() const;
  bool maximized() const { return IsZoomed(window_) != FALSE; }
  bool minimized() const { return IsIconic(window_) != FALSE; }
  void minimize() { ShowWindow(window_, SW_MINIMIZE); }
  void maximize() { ShowWindow(window_, SW_MAXIMIZE); }
  void restore() { ShowWindow(window_, SW_RESTORE); }
  // Logical pixels; enforced on every size change from then on.
  void set_min_size(int width, int height);
  // A non-resizable window refuses resize drags (the start-up look keeps its size).
  void set_resizable(bool resizable) { resizable_ = resizable; }
  bool resizable() const { return resizable_; }
  // Clips the window to the union of `bands` (client coordinates, physical pixels); no bands
  // removes the clip.
  bool set_region(const std::vector<RECT>& bands);

 private:
  MainWindow() = default;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  HWND window_ = nullptr;
  MainWindowHandlers handlers_;
  SIZE min_logical_{0, 0};
  UINT dpi_ = 96;
  bool resizable_ = false;
};

}  // namespace qel::shell::win32
