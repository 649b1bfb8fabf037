#pragma once
// The window and tray icon from the embedded ".ico" asset: the image of the directory whose
// size fits best is made into an icon handle.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "context/assets.hpp"

namespace qel::shell::win32 {

struct IcoImage {
  std::uint32_t offset = 0;
  std::uint32_t bytes = 0;
  int size = 0;  // width in pixels (a stored 0 means 256)
  bool operator==(const IcoImage&) const = default;
};

// The image of an .ico file to show at `wanted` pixels: the smallest at least that large,
// else the largest. Nothing for a file that is no icon directory or whose images lie outside
// it.
std::optional<IcoImage> pick_ico_image(std::string_view ico, int wanted);

// The icon of the asset `key` at `wanted` pixels; null when it is missing or no icon.
HICON icon_from_asset(const context::PageTable& pages, std::string_view key, int wanted);

// A window's two icons: the small one for its title and the tray (SM_CXSMICON), the big one
// for the task switcher (SM_CXICON). Null where the asset gives none.
struct WindowIcons {
  HICON small = nullptr;
  HICON big = nullptr;
};
WindowIcons window_icons_from_asset(const context::PageTable& pages, std::string_view key);
void set_window_icons(HWND window, const WindowIcons& icons);

}  // namespace qel::shell::win32
