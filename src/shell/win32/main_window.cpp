#include "shell/win32/main_window.hpp"

#include <algorithm>

#include "platform/os_error.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::shell::win32 {

using platform::win32::wide;

namespace {

constexpr const wchar_t* kWindowClass = L"QelMainWindow";

// Per-monitor DPI where the system reports one (Windows 10 1607 and later), else the screen's.
UINT window_dpi(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpi>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = get_dpi && window ? get_dpi(window) : 0;
  if (dpi == 0) {
    HDC screen = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
  }
  return dpi ? dpi : 96;
}

int scaled(int logical, double scale) { return static_cast<int>(logical * scale + 0.5); }

}  // namespace

Result<std::unique_ptr<MainWindow>> MainWindow::create(const std::string& title, int width, int height,
                                                       MainWindowHandlers handlers) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  std::unique_ptr<MainWindow> self(new MainWindow());
  self->handlers_ = std::move(handlers);
  self->dpi_ = window_dpi(nullptr);
  const double scale = self->scale();
  const int w = scaled(width, scale), h = scaled(height, scale);
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + ((work.right - work.left) - w) / 2;
  const int y = work.top + ((work.bottom - work.top) - h) / 2;
  // A popup has no system frame; the minimise and maximise boxes keep the taskbar's and the
  // system's own minimise and maximise working.
  self->window_ = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, wide(title).c_str(),
                                  WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX,
                                  x < work.left ? work.left : x, y < work.top ? work.top : y, w, h, nullptr, nullptr,
                                  wc.hInstance, self.get());
  if (!self->window_) return fail(platform::os_error_text(platform::win32::last_win_error()));
  self->dpi_ = window_dpi(self->window_);
  return self;
}

MainWindow::~MainWindow() {
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

SIZE MainWindow::inner_size() const {
  RECT r{};
  GetClientRect(window_, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

RECT MainWindow::outer_rect() const {
  RECT r{};
  GetWindowRect(window_, &r);
  return r;
}

void MainWindow::set_min_size(int width, int height) {
  min_logical_ = SIZE{width, height};
  const RECT r = outer_rect();
  const int w = scaled(width, scale()), h = scaled(height, scale());
  if (r.right - r.left < w || r.bottom - r.top < h)
    SetWindowPos(window_, nullptr, 0, 0, std::max<int>(r.right - r.left, w), std::max<int>(r.bottom - r.top, h),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool set_window_bands(HWND window, const std::vector<RECT>& bands) {
  if (bands.empty()) return SetWindowRgn(window, nullptr, TRUE) != 0;
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  for (const RECT& b : bands) {
    HRGN band = CreateRectRgnIndirect(&b);
    CombineRgn(region, region, band, RGN_OR);
    DeleteObject(band);
  }
  // The window owns the region from here on.
  if (SetWindowRgn(window, region, TRUE) == 0) {
    DeleteObject(region);
    return false;
  }
  return true;
}

bool MainWindow::set_region(const std::vector<RECT>& bands) { return set_window_bands(window_, bands); }

LRESULT CALLBACK MainWindow::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->window_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  if (auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
    return self->handle(msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      // Hide or quit is the shell's decision; the window never closes itself.
      if (handlers_.close_requested) handlers_.close_requested();
      return 0;
    case WM_SETFOCUS:
      if (handlers_.focus_gained) handlers_.focus_gained();
      break;
    case WM_SIZE:
      if (wp != SIZE_MINIMIZED && handlers_.resized) handlers_.resized(LOWORD(lp), HIWORD(lp));
      return 0;
    case WM_MOVE:
      if (handlers_.moved) handlers_.moved();
      return 0;
    case WM_QUERYENDSESSION: return TRUE;  // the client never holds the session up
    case WM_ENDSESSION:
      if (wp && handlers_.session_ending) handlers_.session_ending();
      return 0;
    case WM_ERASEBKGND: return 1;  // the page paints everything; a cleared background would flash
    case WM_GETMINMAXINFO: {
      // The minimum is logical: in pixels of the window's present DPI.
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      if (min_logical_.cx > 0) info->ptMinTrackSize.x = scaled(min_logical_.cx, scale());
      if (min_logical_.cy > 0) info->ptMinTrackSize.y = scaled(min_logical_.cy, scale());
      return 0;
    }
    case WM_WINDOWPOSCHANGING: {
      // The minimum holds for every size change, not only for drags.
      auto* pos = reinterpret_cast<WINDOWPOS*>(lp);
      if (!(pos->flags & SWP_NOSIZE) && !IsIconic(window_) && !IsZoomed(window_)) {
        pos->cx = std::max(pos->cx, scaled(min_logical_.cx, scale()));
        pos->cy = std::max(pos->cy, scaled(min_logical_.cy, scale()));
      }
      break;
    }
    case WM_DPICHANGED: {
      // On a screen of another scale the window takes the rectangle the system suggests, which
      // keeps its logical size; the minimum and the start-up clip follow the new scale.
      if (const UINT dpi = LOWORD(wp)) dpi_ = dpi;
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      if (suggested)
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      if (handlers_.rescaled) handlers_.rescaled();
      return 0;
    }
    case WM_SIZING:
      if (!resizable_) {
        // Keep the current size whatever edge is dragged.
        auto* want = reinterpret_cast<RECT*>(lp);
        *want = outer_rect();
        return TRUE;
      }
      break;
    default: break;
  }
  return DefWindowProcW(window_, msg, wp, lp);
}

}  // namespace qel::shell::win32
