#pragma once
// The tray icon "main-tray" (an application indicator) with its menu. A primary click shows
// the window, on every tray host; the menu's choice reaches the handler by its id.
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string_view>

#include "platform/result.hpp"

namespace qel::shell {

struct TrayHandlers {
  std::function<void(std::string_view id)> menu;
  std::function<void()> left_click;
};

// Shows the icon `icon` titled `title`; fails with "托盘图标创建失败" when it cannot be made.
// The indicator lives until the process ends.
Result<AppIndicator*> create_tray_icon(GdkPixbuf* icon, const char* title, TrayHandlers handlers);

}  // namespace qel::shell
