/*
 * Turns an embedded .ico asset into window icons. The asset is found by key, decoded and searched
 * for the directory image that suits the wanted size, and that image's bytes become an icon
 * handle; a failure at any step gives a null handle. window_icons_from_asset does this at the
 * system's small and big icon sizes, and set_window_icons hands both to a window.
 */
#include "shell/win32/icon.hpp"

#include <string>

namespace qel::shell::win32 {

namespace {

std::uint32_t le(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

std::optional<IcoImage> pick_ico_image(std::string_view ico, int wanted) {
  // ICONDIR: reserved 0, type 1, count; then 16-byte entries.
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return std::nullopt;
  const std::uint32_t count = le(ico, 4, 2);
  if (count == 0 || ico.size() < 6 + 16ull * count) return std::nullopt;
  std::optional<IcoImage> best;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16ull * i;
    IcoImage image{le(ico, e + 12, 4), le(ico, e + 8, 4), le(ico, e, 1) == 0 ? 256 : static_cast<int>(le(ico, e, 1))};
    // Subtracting after the offset check avoids a 32-bit sum that could wrap round and seem to
    // fit. A bad entry is skipped and the others still count.
    if (image.bytes == 0 || image.offset > ico.size() || image.bytes > ico.size() - image.offset) continue;
    const bool fits = image.size >= wanted;
    // For 32 wanted and images of 16, 48, 32 and 256: 16 is taken first, 48 replaces it as large
    // enough, 32 replaces 48 as the closer fit, and 256 changes nothing.
    if (!best || (fits && (best->size < wanted || image.size < best->size)) ||
        (!fits && best->size < wanted && image.size > best->size))
      best = image;
  }
  return best;
}

HICON icon_from_asset(const context::PageTable& pages, std::string_view key, int wanted) {
  const context::AssetEntry* entry = pages.find(key);
  if (!entry) return nullptr;
  auto bytes = context::decode_asset(*entry);
  if (!bytes) return nullptr;
  const auto image = pick_ico_image(*bytes, wanted);
  if (!image) return nullptr;
  auto* data = reinterpret_cast<BYTE*>(bytes->data() + image->offset);
  return CreateIconFromResourceEx(data, image->bytes, TRUE, 0x00030000, wanted, wanted, LR_DEFAULTCOLOR);
}

WindowIcons window_icons_from_asset(const context::PageTable& pages, std::string_view key) {
  return WindowIcons{icon_from_asset(pages, key, GetSystemMetrics(SM_CXSMICON)),
                     icon_from_asset(pages, key, GetSystemMetrics(SM_CXICON))};
}

void set_window_icons(HWND window, const WindowIcons& icons) {
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.small));
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.big));
}

}  // namespace qel::shell::win32
