// The file clipboard on a virtual display, read back by a second X client, as a file manager
// pasting the exported package would read it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "shell/gtk/file_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace {

// Asks the CLIPBOARD owner for `target` over a connection of its own; nothing when the owner
// refuses or does not answer within 30 s.
std::optional<std::string> convert_clipboard(const char* target) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(d, "QEL_CLIPBOARD_READ", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target, False), property, w, CurrentTime);
  XFlush(d);
  std::optional<std::string> answer;
  for (int waited_ms = 0; waited_ms < 30000;) {
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 100);
      waited_ms += 100;
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property != None) {
      Atom type;
      int format;
      unsigned long count, remaining;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count, &remaining,
                             &data) == Success &&
          data) {
        answer = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
    break;
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return answer;
}

// Reads on another thread while this one keeps serving the clipboard.
std::optional<std::string> read_clipboard(const char* target) {
  std::optional<std::string> answer;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    answer = convert_clipboard(target);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  reader.join();
  return answer;
}

TEST(FileClipboard, OtherProgramsReadTheFileAsUriListAndGnomeCopy) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto clipboard = qel::shell::make_gtk_file_clipboard();
  const std::string encoded =
      "file:///tmp/qel%20clip/%E5%B2%9A%E9%80%94%E5%AE%A2%E4%B8%8B%E8%BD%BD%E7%AB%99_%E8%AF%8A%E6%96%AD_";

  for (const char* stamp : {"1", "2"}) {  // a second offer replaces the first
    SCOPED_TRACE(stamp);
    ASSERT_TRUE(clipboard->offer_file(std::string("/tmp/qel clip/岚途客下载站_诊断_") + stamp + ".zip"));
    const std::string uri = encoded + stamp + ".zip";
    struct Case {
      const char* target;
      std::optional<std::string> expected;
    } cases[] = {
        {"text/uri-list", uri + "\r\n"},
        {"x-special/gnome-copied-files", "copy\n" + uri},
        {"image/png", std::nullopt},  // nothing else is offered
    };
    for (const auto& c : cases) EXPECT_EQ(read_clipboard(c.target), c.expected) << c.target;
  }
}

}  // namespace
