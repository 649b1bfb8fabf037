#pragma once
// The plain window requests of the main window: show without taking the focus, focus, hide,
// un-minimise.
#include <gtk/gtk.h>

namespace qel::shell {

void show_window_without_focus(GtkWidget* window);
void focus_window(GtkWidget* window);
void hide_window(GtkWidget* window);
void unminimize_window(GtkWidget* window);

}  // namespace qel::shell
