// The pages' tooltips in the window's page view: a real WebKitGTK view on a virtual display
// showing the real pages, under the X server's own pointer and keyboard (XTest).
//
// WebKit keeps the tooltip of what it last found under the pointer and looks again only when it
// hears of the pointer's next move, late on a busy machine. Here it hears of none while a menu or
// dialog opens under the pointer and the pointer moves onto it (its motion events are kept from
// it), GTK is made to ask for a tooltip there as its hover timer would, and the click that
// follows comes as on a loaded machine: the pointer moves and the button goes down and up before
// the window has handled any of it. No tooltip over the menu or dialog names what it covered,
// the first click on the menu item or the dialog's button reaches the page, and once WebKit hears
// of the pointer again its tooltips come back. A tooltip on screen never takes a click meant for
// the page under it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/webkit_view.hpp"
#include "spin_until.hpp"
#include "shell/gtk/page_view.hpp"
#include "shell/window_rules.hpp"

// Last: Xlib's macros (Status, Bool, None) would rename words in the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using nlohmann::json;
using qel::shell::TooltipHold;
using qel::test::spin_until;

constexpr int kMods = 6;
// The text of the window's own tooltip (see offer_window_tooltip).
constexpr const char* kWindowsOwn = "窗口自己的提示";

WebKitWebView* g_view = nullptr;
GtkWidget* g_window = nullptr;

// ------------------------------------------------------------------- the stand-in native side

json files() {
  json out = json::array();
  for (int i = 0; i < kMods; ++i)
    out.push_back({{"relativePath", "vehicles/mod " + std::to_string(i) + ".zip"},
                   {"server", "A"},
                   {"category", "车辆"},
                   {"nature", "公开"},
                   {"size", 1048576 * (i + 1)},
                   {"contentUpdatedAt", 1772352000000},
                   {"sha256", std::string(64, 'a')},
                   {"status", "download"}});
  return out;
}

json answer(const std::string& cmd, const json& args) {
  if (cmd == "get_config" || cmd == "set_config") return qel::test::stand_in_config();
  if (cmd == "api_request") return qel::test::stand_in_site(args.value("apiPath", ""), files());
  if (auto start = qel::test::stand_in_start_answer(cmd)) return *start;
  return nullptr;
}

// ------------------------------------------------------------------- the main loop

// ------------------------------------------------------------------- the page

constexpr const char* kProbe = R"js(
  const box = (el) => { if (!el || !el.getClientRects().length) return null; const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  const settled = (el) => !!el && el.getAnimations({ subtree: true }).every((a) => a.playState !== 'running');
  const dl = window.DownloadPage && DownloadPage.state;
  const cells = Array.from(document.querySelectorAll('tr[data-id] td.col-name')).slice(0, 3);
  const menu = document.querySelector('.ctx-menu');
  const item = menu && menu.querySelector('.ctx-item');
  const card = document.querySelector('.confirm-card');
  const ok = card && card.querySelector('.modal-foot .btn.primary');
  const trigger = document.getElementById('qel-test-trigger');
  const avatar = document.querySelector('#nav .nav-avatar');
  return JSON.stringify({
    shown: !!document.querySelector('#app-root:not(.hidden)') && !/\bstartup-/.test(document.body.className),
    mods: dl ? dl.mods.length : 0,
    rows: cells.map((td) => ({ id: td.parentNode.getAttribute('data-id'), title: td.title, box: box(td) })),
    tasks: dl ? dl.tasks.map((t) => String(t.modId)) : [],
    menu: !!menu,
    item: item && settled(menu) ? { text: item.textContent, box: box(item) } : null,
    dialog: !!card,
    ok: ok && settled(card.parentNode) ? box(ok) : null,
    answers: window.__answers || [],
    trigger: trigger ? { title: trigger.title, box: box(trigger) } : null,
    avatar: avatar ? { title: avatar.title, box: box(avatar) } : null,
    presses: window.__presses || [],
    focus: document.activeElement ? document.activeElement.id : ''
  });
)js";

// The probe's answers, numbered by when the probe was sent.
struct Look {
  unsigned sent = 0;
  unsigned answered = 0;  // the number of the last answer
  bool asking = false;
  json last;
} g_look;

void on_probe(GObject* view, GAsyncResult* res, gpointer number) {
  g_look.asking = false;
  g_look.last = qel::test::script_json(view, res);
  g_look.answered = GPOINTER_TO_UINT(number);
}

// Runs the main loop until a probe sent from now on shows what `holds` asks; what the page
// showed then, or null (a failure added) after `limit_ms`.
json page_until(const char* what, const std::function<bool(const json&)>& holds, int limit_ms = 90000) {
  const unsigned first = g_look.sent + 1;
  const bool ok = spin_until(
      [&] {
        if (!g_look.asking) {
          g_look.asking = true;
          webkit_web_view_call_async_javascript_function(g_view, kProbe, -1, nullptr, nullptr, nullptr, nullptr,
                                                         on_probe, GUINT_TO_POINTER(++g_look.sent));
        }
        return g_look.answered >= first && g_look.last.is_object() && holds(g_look.last);
      },
      limit_ms);
  if (!ok) {
    ADD_FAILURE() << "the page never showed " << what << "; it showed " << g_look.last.dump();
    return nullptr;
  }
  return g_look.last;
}

void run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(g_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ------------------------------------------------------------------- the screen

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Screen coordinates.
struct Point {
  double x = 0, y = 0;
};
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  Point centre() const { return {x + width / 2, y + height / 2}; }
  bool holds(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
};

// A box the page measured ([left, top, width, height] in page pixels) on the screen.
Box on_screen(const json& box) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_view)), &ox, &oy);
  return {ox + box[0].get<double>(), oy + box[1].get<double>(), box[2].get<double>(), box[3].get<double>()};
}

Box overlap(const Box& a, const Box& b) {
  const double x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  return {x, y, std::max(0.0, std::min(a.x + a.width, b.x + b.width) - x),
          std::max(0.0, std::min(a.y + a.height, b.y + b.height) - y)};
}

void pointer_to(Point p) {
  XTestFakeMotionEvent(xdisplay(), -1, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)),
                       CurrentTime);
  XSync(xdisplay(), False);
}

void click_here(unsigned button) {
  XTestFakeButtonEvent(xdisplay(), button, True, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), button, False, CurrentTime);
  XSync(xdisplay(), False);
}

void key(KeySym sym) {
  const KeyCode code = XKeysymToKeycode(xdisplay(), sym);
  XTestFakeKeyEvent(xdisplay(), code, True, CurrentTime);
  XTestFakeKeyEvent(xdisplay(), code, False, CurrentTime);
  XSync(xdisplay(), False);
}

// The toolkit's tooltip window while it is on screen.
GtkWidget* shown_tooltip() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (gtk_window_get_type_hint(GTK_WINDOW(w->data)) == GDK_WINDOW_TYPE_HINT_TOOLTIP &&
        gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

std::string label_text(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return "";
  std::string text;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && text.empty(); c = c->next) text = label_text(GTK_WIDGET(c->data));
  g_list_free(children);
  return text;
}

Box window_box(GtkWidget* window) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  return {double(x), double(y), double(gtk_widget_get_allocated_width(window)),
          double(gtk_widget_get_allocated_height(window))};
}

// GTK asks for a tooltip where the pointer rests, as its hover timer does, until one shows
// whose text `wanted` accepts (any when null). Each query starts the hover delay afresh: asked
// again only every 2 s.
bool tooltip_shown(const std::function<bool(const std::string&)>& wanted = nullptr) {
  gint64 asked = 0;
  return spin_until(
      [&] {
        if (g_get_monotonic_time() - asked > 2 * G_USEC_PER_SEC) {
          gtk_widget_trigger_tooltip_query(GTK_WIDGET(g_view));
          asked = g_get_monotonic_time();
        }
        GtkWidget* tooltip = shown_tooltip();
        return tooltip && (!wanted || wanted(label_text(tooltip)));
      },
      60000);
}

// The pointer rests at `p` until the tooltip naming `title` shows.
::testing::AssertionResult hover(Point p, const std::string& title) {
  pointer_to(p);
  if (tooltip_shown([&](const std::string& text) { return text == title; })) return ::testing::AssertionSuccess();
  GtkWidget* tooltip = shown_tooltip();
  return ::testing::AssertionFailure() << "the tooltip \"" << title << "\" never showed (shown: "
                                       << (tooltip ? "\"" + label_text(tooltip) + "\"" : "none") << ")";
}

// WebKit's motion events, kept from it while `on`: a web process that hears of the pointer late.
struct Kept {
  bool on = false;
  Point last;  // the last motion the view got
} g_kept;

gboolean keep_motion(GtkWidget*, GdkEventMotion* motion, gpointer) {
  g_kept.last = {motion->x_root, motion->y_root};
  return g_kept.on;  // true: WebKit's own handler does not run
}

// The pointer moves to `p`, and the view has got the move.
::testing::AssertionResult move_to(Point p) {
  pointer_to(p);
  if (spin_until(
          [&] {
            return std::lround(g_kept.last.x) == std::lround(p.x) && std::lround(g_kept.last.y) == std::lround(p.y);
          },
          30000))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the view never got the pointer's move";
}

// Presses the view got, on the screen.
std::vector<Point> g_presses;

gboolean note_press(GtkWidget*, GdkEventButton* press, gpointer) {
  g_presses.push_back({press->x_root, press->y_root});
  return FALSE;
}

// A click at `p` as a loaded machine takes it: the pointer moves there and the button goes down
// and up before the window has handled anything, so that the X server sends each to whatever
// window is under the pointer then; the window catches up afterwards. Whether the view got the
// press.
bool busy_click(Point p) {
  const size_t before = g_presses.size();
  XTestFakeMotionEvent(xdisplay(), -1, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)),
                       CurrentTime);
  click_here(1);  // synced: every event it caused is with the window
  while (gdk_events_pending()) gtk_main_iteration_do(FALSE);
  for (size_t i = before; i < g_presses.size(); ++i)
    if (std::abs(g_presses[i].x - std::lround(p.x)) < 1 && std::abs(g_presses[i].y - std::lround(p.y)) < 1) return true;
  return false;
}

// The window offers a tooltip of its own where the view offers none: whenever GTK asks, the
// answer is a tooltip on screen, and its text tells whose it is.
bool g_window_offers = false;

gboolean offer_window_tooltip(GtkWidget*, gint, gint, gboolean, GtkTooltip* tooltip, gpointer) {
  if (!g_window_offers) return FALSE;
  gtk_tooltip_set_text(tooltip, kWindowsOwn);
  return TRUE;
}

// Whatever a failed case left open goes, so that the next one starts from the plain page.
void close_what_is_open() {
  run_script("document.querySelectorAll('.ctx-menu').forEach((m) => m.remove()); UI.closeModals();");
  page_until("nothing open", [](const json& p) { return !p.value("menu", true) && !p.value("dialog", true); });
}

::testing::AssertionResult pages_shown() {
  if (g_view) return ::testing::AssertionSuccess();
  if (!gtk_init_check(nullptr, nullptr)) return ::testing::AssertionFailure() << "no display";
  g_view = qel::test::make_numbered_page_view(qel::test::answer_at_once(answer));
  if (!g_view) return ::testing::AssertionFailure() << "no page view";
  // As the window's own view; the test's handlers come after the window's.
  qel::shell::hold_tooltip_over_menus(GTK_WIDGET(g_view));
  g_signal_connect(g_view, "motion-notify-event", G_CALLBACK(keep_motion), nullptr);
  g_signal_connect(g_view, "button-press-event", G_CALLBACK(note_press), nullptr);
  g_window = qel::test::show_start_page(g_view);
  gtk_widget_set_has_tooltip(g_window, TRUE);
  g_signal_connect(g_window, "query-tooltip", G_CALLBACK(offer_window_tooltip), nullptr);
  const json shown = page_until("the catalogue in the table", [](const json& p) {
    return p.value("shown", false) && p.value("mods", 0) == kMods && p["rows"].size() == 3 && p["avatar"].is_object();
  });
  if (shown.is_null()) return ::testing::AssertionFailure() << "the pages never showed";
  return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------------- the cases

// The question the dialog cases open, and a titled control on the page exactly where its button
// comes, which opens it: a click on the control, or Enter on it, opens the dialog with its button
// under the resting pointer.
constexpr const char* kTriggerTitle = "打开确认框";
constexpr const char* kQuestion = R"js(
  window.__answers = [];
  window.__openQuestion = () => UI.confirm({ title: '确认操作', message: '这句话和它的按钮不在任何提示之下。', okText: '确定' })
    .then((v) => { window.__answers.push(v); });
)js";

::testing::AssertionResult place_trigger() {
  run_script("document.querySelectorAll('#qel-test-trigger').forEach((old) => old.remove());");
  run_script(kQuestion);
  run_script("__openQuestion()");
  const json open = page_until("the question", [](const json& p) { return p["ok"].is_array(); });
  if (open.is_null()) return ::testing::AssertionFailure() << "the question never opened";
  const json& b = open["ok"];
  // In a function of its own: names declared at the top of a script stay for every later one.
  run_script(
      "(() => { document.querySelector('.confirm-card .modal-foot .btn:not(.primary)').click();"
      "const b = document.createElement('button'); b.type = 'button'; b.id = 'qel-test-trigger';"
      "b.title = '" +
      std::string(kTriggerTitle) +
      "'; b.textContent = '打开';"
      "Object.assign(b.style, { position: 'fixed', margin: '0', zIndex: '40', left: '" +
      b[0].dump() + "px', top: '" + b[1].dump() + "px', width: '" + b[2].dump() + "px', height: '" + b[3].dump() +
      "px' });"
      "b.addEventListener('click', () => __openQuestion());"
      "document.body.appendChild(b); })();");
  if (page_until("the control under the question's button", [](const json& p) {
        return !p.value("dialog", true) && p["trigger"].is_object() && p["answers"] == json::array({false});
      }).is_null())
    return ::testing::AssertionFailure() << "the control never showed";
  run_script("window.__answers = [];");
  if (page_until("no answer yet", [](const json& p) { return p["answers"].empty(); }).is_null())
    return ::testing::AssertionFailure() << "the answers were never cleared";
  return ::testing::AssertionSuccess();
}

enum class Opening { RightClick, Click, Enter };

struct Case {
  const char* what;
  Opening opening;
};

// WebKit hears of no move while one lives: what it names under the pointer stays what it found
// last.
struct WebKitDeaf {
  WebKitDeaf() { g_kept.on = true; }
  ~WebKitDeaf() { g_kept.on = false; }
};

void open_under_a_tooltip(const Case& c) {
  close_what_is_open();
  const bool menu = c.opening == Opening::RightClick;
  if (!menu) {
    ASSERT_TRUE(place_trigger());
  }
  const json before = page_until("the page at rest", [](const json& p) { return p["rows"].size() == 3; });
  ASSERT_FALSE(before.is_null());
  const json& row = before["rows"][0];
  const std::string title = menu ? row["title"].get<std::string>() : kTriggerTitle;
  const Box element = on_screen(menu ? row["box"] : before["trigger"]["box"]);
  // On a row, its middle, where the menu opens; on the control, near its top, where the
  // question's button will lie under the pointer.
  const Point rest = menu ? element.centre() : Point{element.centre().x, element.y + 4};
  ASSERT_TRUE(hover(rest, title));
  if (c.opening == Opening::Enter) {
    run_script("document.getElementById('qel-test-trigger').focus()");
    ASSERT_FALSE(
        page_until("the control focused", [](const json& p) { return p["focus"] == "qel-test-trigger"; }).is_null());
  }

  bool landed = false;
  Box target;
  {
    WebKitDeaf deaf;
    if (c.opening == Opening::Enter) key(XK_Return);
    else click_here(menu ? 3 : 1);
    const json opened = page_until(menu ? "the row's menu" : "the question",
                                   [&](const json& p) { return menu ? p["item"].is_object() : p["ok"].is_array(); });
    ASSERT_FALSE(opened.is_null());
    if (menu) {
      ASSERT_EQ(opened["item"]["text"], "下载此模组");
    }
    target = on_screen(menu ? opened["item"]["box"] : opened["ok"]);
    // The pointer moves onto the menu item or the button, past a hand's tremor, still over the
    // element it rested on.
    const Box onto = overlap(target, element);
    ASSERT_GT(onto.width * onto.height, 0) << "the menu or question opened away from the pointer";
    const Point moved = menu ? onto.centre() : Point{rest.x, rest.y + 6};
    ASSERT_TRUE(onto.holds(moved));
    ASSERT_GT(std::max(std::abs(moved.x - rest.x), std::abs(moved.y - rest.y)), TooltipHold::kSlack);
    g_window_offers = true;
    const ::testing::AssertionResult there = move_to(moved);
    const bool asked = there && tooltip_shown();
    g_window_offers = false;
    ASSERT_TRUE(there);
    // GTK has asked there, before WebKit has looked again.
    ASSERT_TRUE(asked) << "no tooltip at all after the move";
    EXPECT_EQ(label_text(shown_tooltip()), kWindowsOwn) << "a tooltip over the menu or question names what it covered";
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(g_view));

    // The click: where a tooltip still shown lies over the target, there; else the target's
    // middle.
    Point at = target.centre();
    if (GtkWidget* tooltip = shown_tooltip()) {
      const Box covered = overlap(window_box(tooltip), target);
      if (covered.width > 1 && covered.height > 1) at = covered.centre();
    }
    landed = busy_click(at);
  }
  ASSERT_TRUE(landed) << "the first click on the menu item or the question's button went to a tooltip";
  const std::string id = row["id"].get<std::string>();
  EXPECT_FALSE(
      page_until(menu ? "the mod's download started" : "the question answered by its button", [&](const json& p) {
        if (menu) {
          for (const auto& t : p["tasks"])
            if (t == id) return !p.value("menu", true);
          return false;
        }
        return !p.value("dialog", true) && p["answers"] == json::array({true});
      }).is_null());

  // WebKit hears of the pointer again: on another element, its tooltip shows.
  const json now = page_until("the avatar", [](const json& p) { return p["avatar"].is_object(); });
  ASSERT_FALSE(now.is_null());
  EXPECT_TRUE(hover(on_screen(now["avatar"]["box"]).centre(), now["avatar"]["title"].get<std::string>()))
      << "the tooltips never came back";
}

TEST(PageTooltips, AMenuOrDialogOpenedUnderThePointerShowsNoStaleTooltipAndTakesTheFirstClick) {
  ASSERT_TRUE(pages_shown());
  const Case cases[] = {
      {"a row's menu opened by a right-click", Opening::RightClick},
      {"a question opened by a click", Opening::Click},
      {"a question opened by Enter", Opening::Enter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_under_a_tooltip(c);
  }
}

TEST(PageTooltips, AShownTooltipLetsTheClickThroughToThePage) {
  ASSERT_TRUE(pages_shown());
  close_what_is_open();
  run_script(
      "if (!window.__presses) { window.__presses = [];"
      " document.addEventListener('mousedown', (e) => window.__presses.push([e.clientX, e.clientY]), true); }");
  const json table =
      page_until("the table", [](const json& p) { return p["presses"].is_array() && p["rows"].size() == 3; });
  ASSERT_FALSE(table.is_null());
  const json& row = table["rows"][2];
  ASSERT_TRUE(hover(on_screen(row["box"]).centre(), row["title"].get<std::string>()));
  GtkWidget* tooltip = shown_tooltip();
  ASSERT_NE(tooltip, nullptr);
  const Point at = window_box(tooltip).centre();

  ASSERT_TRUE(busy_click(at)) << "the tooltip took the click";
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_view)), &ox, &oy);
  const double px = std::lround(at.x) - ox, py = std::lround(at.y) - oy;
  EXPECT_FALSE(page_until("the press under the tooltip", [&](const json& p) {
                 for (const auto& press : p["presses"])
                   if (std::abs(press[0].get<double>() - px) < 1 && std::abs(press[1].get<double>() - py) < 1)
                     return true;
                 return false;
               }).is_null());
}

}  // namespace
