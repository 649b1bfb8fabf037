#pragma once
// The window and tray icon from an embedded picture asset.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

#include "context/assets.hpp"

namespace qel::shell {

// The picture of the asset `key` (the caller's reference); null when it is missing or no
// picture.
GdkPixbuf* icon_from_asset(const context::PageTable& pages, std::string_view key);

}  // namespace qel::shell
