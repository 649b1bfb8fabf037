/* Looks at and pokes the client's top-level window on an X display, for the desktop smoke
 * test. Commands, run in order:
 *   geom TITLE        print "WxH@X,Y viewable|hidden" of the largest window with that title
 *   close TITLE       send it the window manager's close request
 *   drag X1 Y1 X2 Y2  press the first button at (X1,Y1), wait (at most 20 s) until the window
 *                     manager has taken a move or resize, move to (X2,Y2), release (XTest)
 *   grabbed           print "yes" while another client holds the keyboard grab (the window
 *                     manager does during an interactive move or resize)
 *   xtest             print "yes" when drags can be made
 *   wm                print "yes" once a window manager has announced itself
 *   tray              print "yes" once a tray host owns the system tray selection
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#ifdef QEL_HAVE_XTEST
#include <X11/extensions/XTest.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static Window best;
static long best_area;

static void find(Display* d, Window w, const char* title) {
  Atom type;
  int fmt;
  unsigned long n, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &fmt, &n, &after, &data) == Success &&
      data) {
    if (!strcmp((char*)data, title)) {
      XWindowAttributes a;
      XGetWindowAttributes(d, w, &a);
      long area = (long)a.width * a.height;
      if (area > best_area) {
        best_area = area;
        best = w;
      }
    }
    XFree(data);
  }
  Window root, parent, *kids = NULL;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return;
  for (unsigned i = 0; i < count; i++) find(d, kids[i], title);
  if (kids) XFree(kids);
}

/* Whether another client holds the keyboard: a grab of our own then fails. */
static int keyboard_grabbed(Display* d) {
  int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (r == GrabSuccess) {
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
  }
  return r == AlreadyGrabbed || r == GrabFrozen;
}

static Window lookup(Display* d, const char* title) {
  best = 0;
  best_area = -1;
  find(d, DefaultRootWindow(d), title);
  return best;
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "geom") && i + 1 < argc) {
      Window w = lookup(d, argv[++i]);
      if (!w) {
        printf("none\n");
        continue;
      }
      XWindowAttributes a;
      XGetWindowAttributes(d, w, &a);
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      printf("%dx%d@%d,%d %s\n", a.width, a.height, x, y, a.map_state == IsViewable ? "viewable" : "hidden");
    } else if (!strcmp(argv[i], "close") && i + 1 < argc) {
      Window w = lookup(d, argv[++i]);
      if (!w) continue;
      XEvent e;
      memset(&e, 0, sizeof e);
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &e);
    } else if (!strcmp(argv[i], "wm")) {
      Atom type;
      int fmt;
      unsigned long n = 0, after;
      unsigned char* data = NULL;
      int ok = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                  False, XA_WINDOW, &type, &fmt, &n, &after, &data) == Success &&
               n == 1;
      if (data) XFree(data);
      printf("%s\n", ok ? "yes" : "no");
    } else if (!strcmp(argv[i], "tray")) {
      char name[64];
      snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(d));
      printf("%s\n", XGetSelectionOwner(d, XInternAtom(d, name, False)) != None ? "yes" : "no");
    } else if (!strcmp(argv[i], "grabbed")) {
      printf("%s\n", keyboard_grabbed(d) ? "yes" : "no");
    } else if (!strcmp(argv[i], "xtest")) {
#ifdef QEL_HAVE_XTEST
      int ev, er, maj, min;
      printf("%s\n", XTestQueryExtension(d, &ev, &er, &maj, &min) ? "yes" : "no");
#else
      printf("no\n");
#endif
    } else if (!strcmp(argv[i], "drag") && i + 4 < argc) {
#ifdef QEL_HAVE_XTEST
      int x1 = atoi(argv[i + 1]), y1 = atoi(argv[i + 2]), x2 = atoi(argv[i + 3]), y2 = atoi(argv[i + 4]);
      XTestFakeMotionEvent(d, -1, x1, y1, 0);
      XSync(d, False);
      usleep(200000);
      XTestFakeButtonEvent(d, 1, True, 0);
      XSync(d, False);
      /* The page's call reaches the shell while the button is held; the move or resize has
       * begun once the window manager holds the keyboard. */
      for (int tries = 0; tries < 400 && !keyboard_grabbed(d); tries++) usleep(50000);
      XTestFakeMotionEvent(d, -1, (x1 + x2) / 2, (y1 + y2) / 2, 0);
      XSync(d, False);
      usleep(200000);
      XTestFakeMotionEvent(d, -1, x2, y2, 0);
      XSync(d, False);
      usleep(300000);
      XTestFakeButtonEvent(d, 1, False, 0);
      XSync(d, False);
      usleep(300000);
#endif
      i += 4;
    }
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
