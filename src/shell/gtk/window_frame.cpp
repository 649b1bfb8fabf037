#include "shell/gtk/window_frame.hpp"

namespace qel::shell {

namespace {

GdkWindowEdge gdk_edge(ResizeEdge e) {
  switch (e) {
    case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Where the pointer is on the screen and whether the primary button is held. A drag must
// start only while it is: the press may be over by the time the page's message arrives, and
// a drag started then would hold the pointer until the next click.
bool primary_button_held(GtkWidget* window, gint& x, gint& y) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType mask{};
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

// Regions are made of rectangles in GDK (logical) coordinates.
cairo_region_t* to_cairo_region(const RoundRegion& region, int scale) {
  cairo_region_t* r = cairo_region_create();
  for (const PixelRect& band : round_rect_bands(region)) {
    cairo_rectangle_int_t rect{band.left / scale, band.top / scale, (band.width() + scale - 1) / scale,
                               (band.height() + scale - 1) / scale};
    cairo_region_union_rectangle(r, &rect);
  }
  return r;
}

}  // namespace

void use_rgba_visual(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
}

void shape_window(GtkWidget* w, const std::optional<RoundRegion>& region) {
  if (!region) {
    gtk_widget_shape_combine_region(w, nullptr);
    gtk_widget_input_shape_combine_region(w, nullptr);
    return;
  }
  cairo_region_t* r = to_cairo_region(*region, gtk_widget_get_scale_factor(w));
  gtk_widget_shape_combine_region(w, r);
  gtk_widget_input_shape_combine_region(w, r);
  cairo_region_destroy(r);
}

bool begin_window_resize_drag(GtkWidget* window, ResizeEdge edge) {
  gint x = 0, y = 0;
  if (!primary_button_held(window, x, y)) return false;
  gtk_window_begin_resize_drag(GTK_WINDOW(window), gdk_edge(edge), 1, x, y, gtk_get_current_event_time());
  return true;
}

bool begin_window_move_drag(GtkWidget* window) {
  gint x = 0, y = 0;
  if (!primary_button_held(window, x, y)) return false;
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, gtk_get_current_event_time());
  return true;
}

}  // namespace qel::shell
