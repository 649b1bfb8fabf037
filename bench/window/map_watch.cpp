// Start-up to first map: starts a program, watches the X display until a top-level window of
// that process with the given title is viewable (mapped, and its window-manager frame too),
// prints the milliseconds from the start to that moment, then ends the program and waits for
// it. The display is polled every 2 ms; the start is taken just before the program is forked.
// With QEL_MAP_LOG and QEL_MAP_UNTIL it goes on after the map: it follows the lines the program
// appends to its log until one holds the text QEL_MAP_UNTIL, and prints that line's milliseconds
// from the start after the map's ("MAP UNTIL"); QEL_MAP_LINES then receives every line the
// program appended before it, each behind the milliseconds from the start at which it was seen.
//
//   qel-map-watch TITLE PROGRAM [ARGS...]
//   QEL_MAP_OUT    file that receives the program's standard output (default /dev/null)
//   QEL_MAP_LOG    the program's log file
//   QEL_MAP_UNTIL  the text of the log line that ends the watch
//   QEL_MAP_LINES  file that receives the timed log lines
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace {

// Windows come and go while the tree is walked; a vanished one is simply not the one we want.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

bool pid_of(Display* d, Window w, Atom pid_atom, unsigned long& pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  const bool ok =
      XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1 && data;
  if (ok) pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return ok;
}

std::string title_of(Display* d, Window w, Atom name_atom, Atom utf8) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, name_atom, 0, 1024, False, utf8, &type, &format, &count, &left, &data) == Success &&
      data && format == 8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return title;
}

struct Names {
  Atom pid, name, utf8;
};

// Whether `w` or one of its children down to `depth` levels (a window manager puts the
// client's window inside its frame) is a viewable window of `pid` titled `title`.
bool viewable_window_of(Display* d, Window w, int depth, const Names& n, unsigned long pid, const std::string& title) {
  unsigned long owner = 0;
  if (pid_of(d, w, n.pid, owner) && owner == pid) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && title_of(d, w, n.name, n.utf8) == title)
      return true;
  }
  if (depth == 0) return false;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) found = viewable_window_of(d, kids[i], depth - 1, n, pid, title);
  if (kids) XFree(kids);
  return found;
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL after 10 s.
void end_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    if (exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The log's size now: where the program's own lines of this run begin.
std::streamoff size_of(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// Follows the lines appended to `path` after `from` until one holds `until`; each whole line
// seen goes into `lines` behind the milliseconds from `t0` at which it was seen. Returns the
// milliseconds of the line holding `until`; -1 when 60 s passed first, -2 when the program
// ended first (it has then been waited for).
double follow_log(const char* path, std::streamoff from, const std::string& until, Clock::time_point t0, pid_t pid,
                  std::vector<std::pair<double, std::string>>& lines) {
  std::string pending;
  std::streamoff at = from;
  const auto limit = t0 + std::chrono::seconds(60);
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    if (in && in.seekg(at)) {
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      at += static_cast<std::streamoff>(chunk.size());
      pending += chunk;
      const double now = ms_since(t0);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines.emplace_back(now, pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (lines.back().second.find(until) != std::string::npos) return now;
      }
    }
    if (exited(pid)) return -2;
    if (Clock::now() > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qel-map-watch TITLE PROGRAM [ARGS...]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "qel-map-watch: no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  const Names names{XInternAtom(d, "_NET_WM_PID", False), XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False)};
  const std::string title = argv[1];
  const std::vector<std::string> program(argv + 2, argv + argc);
  const char* out = std::getenv("QEL_MAP_OUT");
  const char* log = std::getenv("QEL_MAP_LOG");
  const char* until = std::getenv("QEL_MAP_UNTIL");
  const char* lines_out = std::getenv("QEL_MAP_LINES");
  const bool follow = log && *log && until && *until;
  const std::streamoff log_from = follow ? size_of(log) : 0;

  const auto t0 = Clock::now();
  const pid_t pid = qel::bench::start_program(program, out && *out ? out : "/dev/null");
  if (pid < 0) {
    std::perror("qel-map-watch: fork");
    return 1;
  }
  const auto limit = t0 + std::chrono::seconds(60);
  const Window root = DefaultRootWindow(d);
  while (!viewable_window_of(d, root, 2, names, static_cast<unsigned long>(pid), title)) {
    if (exited(pid)) {
      std::fprintf(stderr, "qel-map-watch: %s ended before its window was shown\n", program[0].c_str());
      return 1;
    }
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "qel-map-watch: no window \"%s\" within 60 s\n", title.c_str());
      end_program(pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double ms = ms_since(t0);
  if (follow) {
    std::vector<std::pair<double, std::string>> lines;
    const double until_ms = follow_log(log, log_from, until, t0, pid, lines);
    if (lines_out && *lines_out) {
      std::ofstream timed(lines_out, std::ios::trunc);
      for (const auto& [at, line] : lines) timed << static_cast<long>(at + 0.5) << '\t' << line << '\n';
    }
    if (until_ms < 0) {
      std::fprintf(stderr, "qel-map-watch: no log line \"%s\" %s\n", until,
                   until_ms == -2 ? "before the program ended" : "within 60 s of the start");
      if (until_ms == -1) end_program(pid);
      return 1;
    }
    std::printf("%.0f %.0f\n", ms, until_ms);
  } else {
    std::printf("%.0f\n", ms);
  }
  std::fflush(stdout);
  end_program(pid);
  XCloseDisplay(d);
  return 0;
}
