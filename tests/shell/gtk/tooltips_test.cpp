// Tooltips and file choosers of the window on a virtual display (the pages' tooltips are the
// view's own): a tooltip left showing is hidden while a file chooser is open, and the content has
// its tooltips again once the chooser closes. A chooser carries the window's title, and a request
// from outside to end the client (SIGTERM, taken by the quit watcher as the desktop window takes
// it) ends the main loop at once, the chooser answering as cancelled, instead of waiting until the
// user closes the chooser. (The pages' tooltips over their own menus and dialogs:
// page_tooltips_test.cpp.)
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/quit_requests.hpp"
#include "spin_until.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/main_thread.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using qel::test::spin_until;

// Whether the toolkit's tooltip window is on screen.
bool tooltip_shown() {
  bool shown = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (std::string(G_OBJECT_TYPE_NAME(w->data)) == "GtkTooltipWindow" && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      shown = true;
  g_list_free(windows);
  return shown;
}

GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

// The pointer rests on `content` until its tooltip shows.
::testing::AssertionResult hover_until_tooltip(GtkWidget* content) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(content), &ox, &oy);
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, ox + 100, oy + 80);
  XSync(x, False);
  // Each query starts the hover delay afresh: asked again only every 2 s.
  gint64 asked = 0;
  const bool shown = spin_until(
      [&] {
        if (g_get_monotonic_time() - asked > 2 * G_USEC_PER_SEC) {
          gtk_widget_trigger_tooltip_query(content);
          asked = g_get_monotonic_time();
        }
        return tooltip_shown();
      },
      30000);
  return shown ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the tooltip never showed";
}

TEST(GtkDialogs, AChooserHidesTheTooltipItsWindowLeftShowing) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* content = gtk_button_new_with_label("模组");
  gtk_widget_set_tooltip_text(content, "qel_0.zip");
  gtk_container_add(GTK_CONTAINER(window), content);
  gtk_widget_show_all(window);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(content) != 0; }, 30000));

  ASSERT_TRUE(hover_until_tooltip(content));

  struct Seen {
    bool chooser = false;
    bool tooltip = true;
  } seen;
  guint watch = g_timeout_add(
      50,
      +[](gpointer p) -> gboolean {
        auto* s = static_cast<Seen*>(p);
        GtkWidget* chooser = open_chooser();
        if (!chooser) return G_SOURCE_CONTINUE;
        s->chooser = true;
        s->tooltip = tooltip_shown();
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &seen);
  auto dialogs = qel::shell::make_gtk_dialogs([window] { return GTK_WINDOW(window); });
  EXPECT_FALSE(dialogs->pick_directory().has_value());
  if (!seen.chooser) g_source_remove(watch);
  EXPECT_TRUE(seen.chooser);
  EXPECT_FALSE(seen.tooltip) << "the tooltip stayed over the open chooser";
  EXPECT_TRUE(gtk_widget_get_has_tooltip(content)) << "the content keeps its tooltips after the chooser";
  gtk_widget_destroy(window);
}

struct ChooserRun {
  GtkWidget* window = nullptr;
  std::shared_ptr<qel::shell::Dialogs> dialogs;
  bool picked = false;                          // the chooser returned
  std::optional<std::filesystem::path> choice;  // what it returned
  std::string title;                            // the chooser's title while open
  bool signalled = false;
  bool late = false;  // the loop ran into the test's limit
};

TEST(GtkDialogs, AQuitRequestWhileAChooserIsOpenEndsTheLoopAtOnce) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  ChooserRun run;
  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(run.window), "岚途客下载站");
  gtk_window_set_default_size(GTK_WINDOW(run.window), 300, 200);
  gtk_widget_show_all(run.window);
  run.dialogs = qel::shell::make_gtk_dialogs([&run] { return GTK_WINDOW(run.window); });
  const auto watcher =
      qel::platform::QuitRequestWatcher::start([] { qel::shell::post_to_main(qel::shell::quit_main_loop); });
  ASSERT_TRUE(watcher);

  // The page's call, answered from inside the main loop as the window answers it.
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<ChooserRun*>(p);
        r->choice = r->dialogs->pick_directory();
        r->picked = true;
        return G_SOURCE_REMOVE;
      },
      &run);
  // Once the chooser is on screen: its title, then the request to end.
  const guint watch = g_timeout_add(
      50,
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<ChooserRun*>(p);
        GtkWidget* chooser = open_chooser();
        if (!chooser) return G_SOURCE_CONTINUE;
        const char* title = gtk_window_get_title(GTK_WINDOW(chooser));
        r->title = title ? title : "";
        r->signalled = ::kill(::getpid(), SIGTERM) == 0;
        return G_SOURCE_REMOVE;
      },
      &run);
  // Well past what a quit takes; reached, it closes the chooser itself so the test can end.
  const guint limit = g_timeout_add_seconds(
      60,
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<ChooserRun*>(p);
        r->late = true;
        if (GtkWidget* chooser = open_chooser()) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &run);
  gtk_main();
  if (!run.late) g_source_remove(limit);
  if (!run.signalled) g_source_remove(watch);

  EXPECT_TRUE(run.signalled) << "the chooser never showed";
  EXPECT_EQ(run.title, "岚途客下载站");
  EXPECT_FALSE(run.late) << "the loop went on with the chooser open";
  EXPECT_TRUE(run.picked);
  EXPECT_FALSE(run.choice.has_value()) << "a chooser closed by a quit chooses nothing";
  gtk_widget_destroy(run.window);
}

}  // namespace
