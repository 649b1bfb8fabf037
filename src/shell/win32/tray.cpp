/*
 * Puts an icon in the notification area, turns its callbacks into a click handler call or a popup
 * menu, and removes the icon on destruction. A hidden window receives the icon's messages: `proc`
 * finds the object through the window's user data, `tray_notice` classifies the event and
 * `on_notice` acts on it. When the taskbar announces that it was created again, `add` runs once
 * more with the stored icon handle.
 */
#include "shell/win32/tray.hpp"

#include <shellapi.h>

#include <cwchar>

#include "platform/win32/win32_util.hpp"

namespace qel::shell::win32 {

using platform::win32::wide;

namespace {

constexpr const wchar_t* kTrayClass = L"QelTrayWindow";
constexpr UINT kIconId = 1;

}  // namespace

TrayNotice tray_notice(LPARAM lparam) {
  // The event is in the low word, the icon id in the high word: with id 1, a left release arrives
  // as 0x00010202, which the whole lParam would not match.
  switch (LOWORD(lparam)) {
    case WM_LBUTTONUP: return TrayNotice::LeftClick;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU: return TrayNotice::Menu;
    default: return TrayNotice::None;  // presses, double clicks, hover and balloon notices
  }
}

std::optional<std::string_view> tray_menu_id(UINT command) {
  for (const TrayMenuEntry& e : kTrayMenu)
    if (e.command == command) return std::string_view(e.id);
  return std::nullopt;
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(HICON icon, Handlers handlers) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kTrayClass;
  // A second registration in the process fails because the class exists; the window is then
  // created from the existing class.
  RegisterClassExW(&wc);
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->handlers_ = std::move(handlers);
  // A hidden top-level window, not a message-only one: only top-level windows hear the
  // taskbar's broadcast that it was created again.
  tray->window_ =
      CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  tray->menu_ = CreatePopupMenu();
  if (!tray->window_ || !tray->menu_) return fail("托盘图标创建失败");
  SetWindowLongPtrW(tray->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray.get()));
  for (const TrayMenuEntry& e : kTrayMenu) {
    if (!AppendMenuW(tray->menu_, MF_STRING, e.command, wide(e.text).c_str())) return fail("托盘图标创建失败");
  }

  tray->icon_ = icon;
  if (!tray->add()) return fail("托盘图标创建失败");
  tray->added_ = true;
  return tray;
}

UINT taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

// Runs at creation and after a taskbar restart, so `icon_` must stay valid as long as this object;
// the destructor does not destroy it.
bool TrayIcon::add() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = window_;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = icon_;
  // Copies at most one character less than the buffer; the zeroed struct supplies the terminator.
  std::wcsncpy(nid.szTip, wide(kTrayTooltip).c_str(), std::size(nid.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
  // The version belongs to the added icon, so it is set after each NIM_ADD; `tray_notice` relies
  // on its lParam layout.
  nid.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
  return true;
}

TrayIcon::~TrayIcon() {
  if (added_) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = window_;
    nid.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }
  if (menu_) DestroyMenu(menu_);
  if (window_) {
    // Messages sent while the window is being destroyed then find no object.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void TrayIcon::open_menu() {
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if its window is in front.
  SetForegroundWindow(window_);
  const UINT command = static_cast<UINT>(
      TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  // A dismissed menu returns 0, which no entry uses, so no handler runs.
  if (auto id = tray_menu_id(command); id && handlers_.menu) handlers_.menu(*id);
}

void TrayIcon::on_notice(TrayNotice notice) {
  // `open_menu` still reads members afterwards, so this handler must leave the object alive.
  if (notice == TrayNotice::LeftClick && handlers_.left_click) handlers_.left_click();
  if (notice != TrayNotice::None) open_menu();
}

LRESULT CALLBACK TrayIcon::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kTrayCallback) {
    if (auto* self = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
      self->on_notice(tray_notice(lp));
    return 0;
  }
  // A restarted taskbar knows no icon of before: add it again.
  if (msg == taskbar_created_message() && msg != 0) {
    if (auto* self = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); self && self->added_)
      self->add();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace qel::shell::win32
