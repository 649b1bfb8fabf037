/*
 * Sends synthetic mouse and keyboard input through XTest, so it needs an X11 display. Builders
 * turn a click or a text into timed gestures; these join one shared queue, which GLib timeouts
 * play one at a time while the GTK main loop runs.
 */
#include "webkit_input.hpp"

#include <gtk/gtk.h>

#include <cmath>

// Last: Xlib's macros (Status, Bool, None) would rename words in the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qel::test {

namespace {

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

std::vector<Gesture> g_gestures;

// Each delay starts once the gesture before it has acted, so a click's three 40 ms steps take at
// least 120 ms.
void play_next() {
  if (g_gestures.empty()) return;
  g_timeout_add(
      g_gestures.front().after_ms,
      [](gpointer) -> gboolean {
        auto next = g_gestures.front();
        g_gestures.erase(g_gestures.begin());
        next.act();
        play_next();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

void pointer_to(WebKitWebView* view, double x, double y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
  XTestFakeMotionEvent(xdisplay(), -1, ox + static_cast<int>(std::lround(x)), oy + static_cast<int>(std::lround(y)),
                       CurrentTime);
  // Xlib buffers requests; without the flush the event could wait there.
  XFlush(xdisplay());
}

void button(bool down) {
  XTestFakeButtonEvent(xdisplay(), 1, down ? True : False, CurrentTime);
  XFlush(xdisplay());
}

void key(unsigned long sym) {
  const KeyCode code = XKeysymToKeycode(xdisplay(), static_cast<KeySym>(sym));
  XTestFakeKeyEvent(xdisplay(), code, True, CurrentTime);
  XTestFakeKeyEvent(xdisplay(), code, False, CurrentTime);
  XFlush(xdisplay());
}

void play(std::vector<Gesture> gestures) {
  // A timeout is pending while the queue holds gestures and will reach the appended ones; a second
  // chain would cut the delays short.
  const bool idle = g_gestures.empty();
  g_gestures.insert(g_gestures.end(), gestures.begin(), gestures.end());
  if (idle) play_next();
}

bool playing() { return !g_gestures.empty(); }

std::vector<Gesture> click(WebKitWebView* view, double x, double y) {
  return {{40, [view, x, y] { pointer_to(view, x, y); }}, {40, [] { button(true); }}, {40, [] { button(false); }}};
}

// The box is left, top, width, height: {100, 50, 80, 20} is clicked at (140, 60).
std::vector<Gesture> click_box(WebKitWebView* view, const std::vector<double>& box) {
  return click(view, box[0] + box[2] / 2, box[1] + box[3] / 2);
}

std::vector<Gesture> typing(const std::string& text) {
  std::vector<Gesture> out;
  for (char c : text) {
    // Letters and digits are their own keysym names, but a space is not.
    const unsigned long sym = c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str());
    out.push_back({40, [sym] { key(sym); }});
  }
  return out;
}

}  // namespace qel::test
