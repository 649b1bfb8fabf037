/* Looks at and pokes the client's top-level window on an X display, for the desktop smoke
 * test. Commands, run in order:
 *   geom TITLE        print "WxH@X,Y viewable|hidden" of the largest window with that title
 *   close TITLE       send it the window manager's close request
 *   shaped TITLE      print "yes" while it has a shape of its own (the start-up reveal's clip),
 *                     "no" once it is a plain rectangle again
 *   drag TITLE X1 Y1 X2 Y2
 *                     press the first button at (X1,Y1); once the window asks the window
 *                     manager for a move or resize, move halfway until the window follows
 *                     (at most 20 s each), then to (X2,Y2), and release (XTest)
 *   xtest             print "yes" when drags can be made
 *   wm                print "yes" once a window manager has announced itself
 *   tray              print "yes" once a tray host owns the system tray selection
 *   hold              print "held" once connected, and stay connected until ended
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#ifdef QEL_HAVE_XTEST
#include <X11/extensions/XTest.h>
#endif
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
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

static Window lookup(Display* d, const char* title) {
  best = 0;
  best_area = -1;
  find(d, DefaultRootWindow(d), title);
  return best;
}

struct geometry {
  int width, height, x, y, viewable;
};

static int geometry_of(Display* d, Window w, struct geometry* g) {
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(d, w, &a)) return 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g->x, &g->y, &child);
  g->width = a.width;
  g->height = a.height;
  g->viewable = a.map_state == IsViewable;
  return 1;
}

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* The next event from the server, waiting for it until `deadline` (now_ms) at the latest. */
static int next_event_until(Display* d, long deadline, XEvent* e) {
  for (;;) {
    if (XPending(d)) {
      XNextEvent(d, e);
      return 1;
    }
    long left = deadline - now_ms();
    if (left <= 0) return 0;
    struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, (int)left);
  }
}

static int same_geometry(const struct geometry* a, const struct geometry* b) {
  return a->width == b->width && a->height == b->height && a->x == b->x && a->y == b->y;
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "geom") && i + 1 < argc) {
      struct geometry g;
      if (!geometry_of(d, lookup(d, argv[++i]), &g)) {
        printf("none\n");
        continue;
      }
      printf("%dx%d@%d,%d %s\n", g.width, g.height, g.x, g.y, g.viewable ? "viewable" : "hidden");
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
    } else if (!strcmp(argv[i], "shaped") && i + 1 < argc) {
      Window w = lookup(d, argv[++i]);
      Bool bounding = False, clip = False;
      int bx, by, cx, cy;
      unsigned bw, bh, cw, ch;
      if (w) XShapeQueryExtents(d, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
      printf("%s\n", !w ? "none" : bounding ? "yes" : "no");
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
    } else if (!strcmp(argv[i], "hold")) {
      XSync(d, False);
      printf("held\n");
      fflush(stdout);
      for (;;) pause();
    } else if (!strcmp(argv[i], "tray")) {
      char name[64];
      snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(d));
      printf("%s\n", XGetSelectionOwner(d, XInternAtom(d, name, False)) != None ? "yes" : "no");
    } else if (!strcmp(argv[i], "no-repeat")) {
      /* The server repeats a key held past its repeat delay, and a key typed through XTEST is
         "held" for as long as the typing program waits to send its release: on a busy machine
         that is long enough to type a character twice. */
      XAutoRepeatOff(d);
      XKeyboardState k;
      XGetKeyboardControl(d, &k);
      printf("%s\n", k.global_auto_repeat == AutoRepeatModeOff ? "off" : "on");
    } else if (!strcmp(argv[i], "xtest")) {
#ifdef QEL_HAVE_XTEST
      int ev, er, maj, min;
      printf("%s\n", XTestQueryExtension(d, &ev, &er, &maj, &min) ? "yes" : "no");
#else
      printf("no\n");
#endif
    } else if (!strcmp(argv[i], "drag") && i + 5 < argc) {
#ifdef QEL_HAVE_XTEST
      Window w = lookup(d, argv[i + 1]);
      int x1 = atoi(argv[i + 2]), y1 = atoi(argv[i + 3]), x2 = atoi(argv[i + 4]), y2 = atoi(argv[i + 5]);
      struct geometry before, now;
      if (!geometry_of(d, w, &before)) {
        fprintf(stderr, "no window to drag\n");
        i += 5;
        continue;
      }
      /* A client asks the window manager for a move or resize with a message to the root
       * window that every client watching the root's substructure sees as well; the same
       * watch (and one on the window itself) reports the window's moves and resizes. */
      XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
      XSelectInput(d, w, StructureNotifyMask);
      Atom moveresize = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
      XTestFakeMotionEvent(d, -1, x1, y1, 0);
      XSync(d, False);
      usleep(200000);
      XTestFakeButtonEvent(d, 1, True, 0);
      XSync(d, False);
      /* The pointer holds still until the page's press has reached the shell and the shell has
       * asked the window manager (which starts from where the pointer was then); then it rocks
       * between two points halfway until the window follows. Looking at the window, not at
       * grabs: a grab of our own, however short, makes the window manager's own fail. */
      XEvent e;
      int asked = 0;
      long deadline = now_ms() + 20000;
      while (!asked && next_event_until(d, deadline, &e))
        asked = e.type == ClientMessage && e.xclient.message_type == moveresize && e.xclient.window == w;
      if (!asked) fprintf(stderr, "the client did not ask for a move or resize\n");
      int x = (x1 + x2) / 2, y = (y1 + y2) / 2, followed = 0;
      deadline = now_ms() + 20000;
      for (int tries = 0; asked && !followed && now_ms() < deadline; tries++) {
        XTestFakeMotionEvent(d, -1, x + tries % 2, y + tries % 2, 0);
        XSync(d, False);
        /* A motion that comes before the window manager has taken the drag goes to the page,
         * so another follows when the window has not changed shortly after. */
        long slice = now_ms() + 50;
        while (!followed && next_event_until(d, slice < deadline ? slice : deadline, &e))
          followed = e.type == ConfigureNotify && geometry_of(d, w, &now) && !same_geometry(&before, &now);
      }
      if (!followed) fprintf(stderr, "the window manager did not take the drag\n");
      XTestFakeMotionEvent(d, -1, (x + x2) / 2, (y + y2) / 2, 0);
      XSync(d, False);
      usleep(200000);
      XTestFakeMotionEvent(d, -1, x2, y2, 0);
      XSync(d, False);
      usleep(300000);
      XTestFakeButtonEvent(d, 1, False, 0);
      XSync(d, False);
      usleep(300000);
#endif
      i += 5;
    }
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
