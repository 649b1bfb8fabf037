#include "shell/gtk/window_requests.hpp"

#include <gdk/gdkx.h>
// Xlib names its int type Status.
#undef Status

namespace qel::shell {

void show_window_without_focus(GtkWidget* window) {
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_widget_show(window);
}

void focus_window(GtkWidget* window) {
  // Shown with focus-on-map off, the window carries a user time of 0, and a window manager
  // that prevents focus stealing may then refuse a request stamped "current time". A real
  // server time, also set as the window's user time, is one it honours.
  guint32 when = GDK_CURRENT_TIME;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
    when = gdk_x11_get_server_time(gdk_window);
    gdk_x11_window_set_user_time(gdk_window, when);
  }
  gtk_window_present_with_time(GTK_WINDOW(window), when);
}

void hide_window(GtkWidget* window) { gtk_widget_hide(window); }

void unminimize_window(GtkWidget* window) { gtk_window_deiconify(GTK_WINDOW(window)); }

}  // namespace qel::shell
