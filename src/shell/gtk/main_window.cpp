/*
 * Builds the undecorated toplevel, places it, and paints its see-through background with an
 * optional logo on top. Creation works in logical pixels, while painting measures in device pixels
 * so that the logo lands on whole ones at any scale factor.
 */
#include "shell/gtk/main_window.hpp"

#include <algorithm>

#include "shell/gtk/window_frame.hpp"
#include "shell/window_rules.hpp"

namespace qel::shell {

namespace {

void paint_clear(cairo_t* cr) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  // SOURCE replaces the pixels, alpha included; the default OVER would blend in a transparent
  // colour and leave the old ones standing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
}

// The start-up logo where the pages put theirs: centred on whole device pixels, its rounded
// outline clipped like the page's picture.
void paint_logo(GtkWidget* window, cairo_t* cr, GdkPixbuf* logo) {
  const int s = gtk_widget_get_scale_factor(window);
  // The size goes in as device pixels: 400 logical at scale 2 is passed as 800.
  const LogicalRound at =
      logo_clip(gtk_widget_get_allocated_width(window) * s, gtk_widget_get_allocated_height(window) * s, s);
  const double x = on_device_pixel(at.x, s), y = on_device_pixel(at.y, s);
  const double r = at.radius, w = at.width, h = at.height;
  cairo_surface_t* picture = gdk_cairo_surface_create_from_pixbuf(logo, s, gtk_widget_get_window(window));
  cairo_new_path(cr);
  // Four quarter circles, clockwise from the top right; cairo joins each to the next with a
  // straight edge.
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, picture, x, y);
  cairo_paint(cr);
  cairo_reset_clip(cr);
  cairo_surface_destroy(picture);
}

}  // namespace

GtkWidget* create_main_window(const char* title, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, title);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_default_size(win, width, height);
  // Centred now, so that the geometry measured during the reveal is the final one.
  GdkRectangle area{0, 0, width, height};
  GdkDisplay* display = gdk_display_get_default();
  // Without a primary monitor the first one serves; with none, the preset area puts the window at
  // 0, 0.
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                     : gdk_display_get_monitor(display, 0)) {
    gdk_monitor_get_workarea(monitor, &area);
  }
  // An 800 wide window in a 1920 wide area starts 560 in; an area narrower than the window gives
  // 0, not a negative offset.
  gtk_window_move(win, area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
  use_rgba_visual(window);
  return window;
}

void paint_main_window(GtkWidget* window, cairo_t* cr, GdkPixbuf* logo) {
  paint_clear(cr);
  if (logo) paint_logo(window, cr, logo);
}

}  // namespace qel::shell
