#pragma once
// Shaping the frameless windows: a see-through visual, the clip to a rounded region, and the
// window's own native requests (move and resize drags) made for the pages.
#include <optional>

#include <gtk/gtk.h>

#include "shell/window_rules.hpp"

namespace qel::shell {

// Lets `window` paint see-through pixels.
void use_rgba_visual(GtkWidget* window);
// Clips the window and its input to `region`; none removes the clip.
void shape_window(GtkWidget* window, const std::optional<RoundRegion>& region);
// Start the window manager's drag while the primary button is held; false when it is not.
bool begin_window_resize_drag(GtkWidget* window, ResizeEdge edge);
bool begin_window_move_drag(GtkWidget* window);

}  // namespace qel::shell
