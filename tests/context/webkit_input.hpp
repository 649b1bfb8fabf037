#pragma once
// The X server's own pointer and keyboard (XTest) over a page view on a virtual display, for the
// checks that drive the pages as a user does. Positions are page (CSS) pixels of the view (scale
// 1 on Xvfb); keys are X key symbols.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace qel::test {

// One input step, played after its pause (milliseconds) once the steps before it are done.
struct Gesture {
  unsigned after_ms;
  std::function<void()> act;
};

void pointer_to(WebKitWebView* view, double x, double y);
void button(bool down);
// Presses and releases the key of the X key symbol `sym`.
void key(unsigned long sym);

// Plays `gestures` after those still to be played.
void play(std::vector<Gesture> gestures);
// Whether some gesture is still to be played.
bool playing();

// A move to (x, y), a press and a release, 40 ms apart.
std::vector<Gesture> click(WebKitWebView* view, double x, double y);
// A click in the middle of `box`, [left, top, width, height] as a page script measured it.
std::vector<Gesture> click_box(WebKitWebView* view, const std::vector<double>& box);
// `text` (letters, digits and spaces) typed at 40 ms a key.
std::vector<Gesture> typing(const std::string& text);

}  // namespace qel::test
