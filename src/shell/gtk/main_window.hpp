#pragma once
// The native window "main": undecorated (the pages draw the title bar and grips), of fixed
// size until the reveal ends, centred on the primary monitor's work area, able to paint
// see-through pixels. Until the pages' start-up look takes over it paints the start-up logo
// itself.
#include <gtk/gtk.h>

namespace qel::shell {

// `width` × `height` in logical pixels; not yet shown.
GtkWidget* create_main_window(const char* title, int width, int height);

// Clears the window to see-through and, when there is one, paints `logo` where the pages put
// theirs.
void paint_main_window(GtkWidget* window, cairo_t* cr, GdkPixbuf* logo);

}  // namespace qel::shell
