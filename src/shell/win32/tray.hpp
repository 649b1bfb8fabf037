#pragma once
// The notification-area icon "main-tray" with its menu. A left click (on release) shows the
// window and, as the shell's default keeps it, opens the menu too; a right click only opens
// the menu. The menu's choice reaches the handler by its id.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

#include "platform/result.hpp"

namespace qel::shell::win32 {

struct TrayMenuEntry {
  UINT command;
  const char* id;
  const char* text;
};
inline constexpr TrayMenuEntry kTrayMenu[] = {
    {1, "show", "显示主界面"},
    {2, "check_update", "检查更新"},
    {3, "quit", "退出"},
};
inline constexpr const char* kTrayTooltip = "岚途客下载站";
// The callback message the icon sends to its window.
inline constexpr UINT kTrayCallback = WM_APP + 10;

// The message the taskbar broadcasts to every top-level window when it was (re)created.
UINT taskbar_created_message();

// What one notification of the icon asks for (lParam as NOTIFYICON_VERSION_4 sends it).
enum class TrayNotice { None, LeftClick, Menu };
TrayNotice tray_notice(LPARAM lparam);
// The menu id of a command, nothing for a command the menu does not hold.
std::optional<std::string_view> tray_menu_id(UINT command);

class TrayIcon {
 public:
  struct Handlers {
    std::function<void(std::string_view id)> menu;
    std::function<void()> left_click;
  };
  // Adds the icon; fails with "托盘图标创建失败" when the shell refuses it.
  static Result<std::unique_ptr<TrayIcon>> create(HICON icon, Handlers handlers);
  ~TrayIcon();  // the icon goes
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  HWND window() const { return window_; }
  HMENU menu() const { return menu_; }
  // Opens the menu at the cursor and runs the chosen item; returns when the menu closed.
  void open_menu();

 private:
  TrayIcon() = default;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void on_notice(TrayNotice notice);
  bool add();

  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  Handlers handlers_;
  bool added_ = false;
};

}  // namespace qel::shell::win32
