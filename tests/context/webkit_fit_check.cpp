// Every page in a WebKitGTK window at the window's smallest size (900 × 600) and at the usual
// size with WebKit's own page zoom at 150 %: no block overlaps its neighbour (its content
// included), none is pushed out of the view or cut by the box that holds it, and the speed
// line's caption is either hidden or drawn at a readable size. The native side is a stand-in
// that answers what the pages ask with a small site. Exit code 0 when every case holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "webkit_view.hpp"

namespace ctx = qel::context;
using nlohmann::json;

namespace {

int g_exit = 1;
WebKitWebView* g_view = nullptr;
GtkWidget* g_window = nullptr;
ctx::WindowEventNumbers g_numbers;

json g_config = {{"agreed", true},          {"minimizeToTray", true}, {"closeToQuit", false},
                 {"autostart", false},      {"bgMode", "render"},     {"bgImage", nullptr},
                 {"volume", 0.8},           {"dlThreads", 4},         {"dlPath", "/home/player/Downloads/mods"},
                 {"offlineModsPath", ""},   {"launcherPath", ""},     {"launcherWorkingDir", ""},
                 {"downloaded", json::array()}, {"hashCache", json::object()}, {"pendingTasks", json::array()},
                 {"soundPaths", {{"done", ""}, {"error", ""}}}};

// A catalogue whose many series take several rows of chips.
json files() {
  const char* series[] = {"A", "B", "C", "Q", "S", "T", "U", "V", "W", "X", "Y", "Z", "AB", "CQ"};
  const char* kinds[] = {"车辆", "地图", "整合包", "配件"};
  json out = json::array();
  int i = 0;
  for (const char* s : series) {
    out.push_back({{"relativePath", "vehicles/qel_" + std::to_string(i) + ".zip"}, {"server", s},
                   {"category", kinds[i % 4]}, {"nature", "公开"}, {"size", 1048576 * (i + 1)},
                   {"contentUpdatedAt", 1772352000000}, {"sha256", std::string(64, 'a')}, {"status", "download"}});
    ++i;
  }
  return out;
}

json servers() {
  json out = json::array();
  for (const char* id : {"a1", "b1", "c1", "q1", "g1", "a2"})
    out.push_back({{"id", id}, {"name", std::string("岚途 ") + id + " 服"}, {"host", "127.0.0.1"}, {"port", 30814},
                   {"serverDownloads", json::array()}, {"available", true}, {"requiredMods", json::array()}});
  return out;
}

json site(const std::string& path) {
  if (path.rfind("/api/downloader/join-servers", 0) == 0)
    return qel::test::site_ok({{"success", true}, {"data", {{"servers", servers()}}}});
  if (path == "/api/web-map/servers") return qel::test::site_ok({{"success", true}, {"servers", json::array()}});
  return qel::test::stand_in_site(path, files());
}

json answer(const std::string& cmd, const json& args) {
  if (cmd == "get_config" || cmd == "set_config") return g_config;
  if (cmd == "get_app_info") return {{"version", "1.5.14"}, {"name", "岚途客下载站"}, {"platform", "linux"}, {"isWin11", false}};
  if (cmd == "api_request") return site(args.value("apiPath", ""));
  if (cmd == "list_local_mods" || cmd == "hash_files") return json::array();
  if (cmd == "find_mods_folders") return {{"offline", ""}, {"online", ""}};
  if (cmd == "window_get_maximized") return false;
  if (cmd == "join_account_status")
    return {{"authorized", false}, {"username", ""}, {"saved", false}, {"reason", ""}, {"gameRunning", false}};
  if (cmd == "ai_history_load") return nullptr;
  return nullptr;
}

// ------------------------------------------------------------------ the measure

// Given `want` (the window's size and zoom), `open` (the page to show), `ready` (selectors,
// one a line, all present once the page is drawn), `groups` (selectors, one a line, of
// boxes whose element children are the blocks that must not overlap) and `scrolling` (a
// selector of the boxes that scroll their blocks by design), reports the page's state: whether the view
// has the size asked for, whether the page is ready, and the problems found.
constexpr const char* kMeasure = R"js(
  const out = { sized: Math.abs(innerWidth * want.zoom - want.width) < 2 && Math.abs(innerHeight * want.zoom - want.height) < 2,
    shown: !!document.querySelector('#app-root:not(.hidden)') && !/\bstartup-/.test(document.body.className) };
  if (!out.sized || !out.shown) return JSON.stringify(out);
  if (!ready.split('\n').every((s) => document.querySelector(s))) {
    try { if (open === 'assistant') AiAssistant.open(); else App.go(open); } catch (e) { out.openError = String(e); }
    return JSON.stringify(out);
  }
  out.ready = true;
  const problems = [];
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
    (typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\s+/).join('.') : '');
  // Laid out and painted (the content of a closed details element is laid out, not painted).
  const shown = (e) => e.getClientRects().length > 0 && e.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const clips = (cs) => cs.overflowX !== 'visible' || cs.overflowY !== 'visible';
  const scrolls = (cs) => /(auto|scroll)/.test(cs.overflowX + ' ' + cs.overflowY);
  const box = (r) => ({ l: r.left, t: r.top, r: r.right, b: r.bottom });
  const cut = (a, c) => ({ l: Math.max(a.l, c.l), t: Math.max(a.t, c.t), r: Math.min(a.r, c.r), b: Math.min(a.b, c.b) });
  const empty = (a) => a.r - a.l < 0.5 || a.b - a.t < 0.5;
  const text = (a) => [a.l, a.t, a.r, a.b].map(Math.round).join(',') + (a.out && a.out.length ? ' reached by ' + a.out.join(' ') : '');
  const view = { l: 0, t: 0, r: innerWidth, b: innerHeight };
  const inside = (a, c) => a.l >= c.l - 1 && a.t >= c.t - 1 && a.r <= c.r + 1 && a.b <= c.b + 1;
  // A box whose content scrolls by design (a page that scrolls as a whole): what lies beyond it
  // can be scrolled into sight. Anywhere else a block scrolled out of sight counts as cut.
  const scroller = (a) => { const cs = getComputedStyle(a);
    return scrolls(cs) && a.matches(scrolling) && (a.scrollHeight > a.clientHeight + 1 || a.scrollWidth > a.clientWidth + 1); };
  // What a block paints: its box and every shown descendant, each cut by the boxes that clip
  // it; `out` names the descendants that reach out of the block's own box.
  const extent = (block) => {
    const own = box(block.getBoundingClientRect());
    let ext = Object.assign({ out: [] }, own);
    if (clips(getComputedStyle(block))) return ext;
    for (const d of block.querySelectorAll('*')) {
      if (!shown(d)) continue;
      let r = box(d.getBoundingClientRect());
      if (empty(r)) continue;
      for (let a = d.parentElement; a && a !== block; a = a.parentElement) if (clips(getComputedStyle(a))) r = cut(r, box(a.getBoundingClientRect()));
      if (empty(r)) continue;
      if (!inside(r, own) && ext.out.length < 3) ext.out.push(name(d));
      ext = { out: ext.out, l: Math.min(ext.l, r.l), t: Math.min(ext.t, r.t), r: Math.max(ext.r, r.r), b: Math.max(ext.b, r.b) };
    }
    return ext;
  };
  const seen = new Set();
  for (const sel of groups.split('\n')) {
    for (const g of document.querySelectorAll(sel)) {
      if (!shown(g)) continue;
      const blocks = Array.from(g.children).filter((c) => shown(c) && !/(absolute|fixed)/.test(getComputedStyle(c).position) &&
        !empty(box(c.getBoundingClientRect())));
      const exts = blocks.map(extent);
      blocks.forEach((b, i) => {
        if (seen.has(b)) return;
        seen.add(b);
        const r = box(b.getBoundingClientRect());
        let scrolled = false;
        for (let a = b.parentElement; a && a !== document.body && !scrolled; a = a.parentElement) {
          const cs = getComputedStyle(a);
          scrolled = scroller(a);
          if (!scrolled && clips(cs) && !inside(r, box(a.getBoundingClientRect()))) {
            problems.push(name(b) + ' is cut by ' + name(a) + ' (' + text(r) + ' in ' + text(box(a.getBoundingClientRect())) + ')');
            break;
          }
        }
        if (!scrolled && !inside(exts[i], view)) problems.push(name(b) + ' leaves the view (' + text(exts[i]) + ')');
        const cs = getComputedStyle(b);
        if (clips(cs) && !scrolls(cs) && b.scrollHeight > b.clientHeight + 1) problems.push(name(b) + ' cuts its content');
        for (let j = i + 1; j < blocks.length; j++) {
          const o = cut(exts[i], exts[j]);
          o.out = exts[i].out.concat(exts[j].out);
          if (o.r - o.l > 1 && o.b - o.t > 1) problems.push(name(b) + ' overlaps ' + name(blocks[j]) + ' (' + text(o) + ')');
        }
      });
    }
  }
  // The speed line's caption: hidden, or at least 80 % of its own size.
  const caption = document.querySelector('.page.active #dl-line svg text');
  if (caption && shown(caption) && caption.textContent) {
    const h = caption.getBoundingClientRect().height, size = parseFloat(caption.getAttribute('font-size'));
    if (h < size * 0.8) problems.push('the speed line caption is ' + h.toFixed(1) + ' px high at font size ' + size);
  }
  out.problems = problems;
  return JSON.stringify(out);
)js";

struct Size {
  const char* label;
  int width, height;
  double zoom;
};
const Size kSizes[] = {{"900×600", 900, 600, 1.0}, {"150 % zoom", 1261, 788, 1.5}};

struct Page {
  const char* name;
  std::vector<const char*> ready;
  std::vector<const char*> groups;
  const char* scrolling;
};
const std::vector<Page> kPages = {
    {"download", {"#page-download.active tbody tr[data-id]", "#page-download.active #dl-quota .quota-text", "#dl-line svg"},
     {"#page-download .dl-layout", ".dl-side", ".dl-stats", ".dl-main", ".dl-footer"}, ":not(*)"},
    {"join", {"#page-join.active .server-entry"}, {"#page-join .join-layout", ".join-sidebar", ".join-directory"}, ":not(*)"},
    {"assistant", {"#page-toolbox.active .ai-side:not([hidden]) .ai-quota"},
     {"#page-toolbox", ".tb-side", ".tb-side-content", ".ai-side", ".tb-main", ".ai-main"}, ":not(*)"},
    {"guide", {"#page-guide.active .guide-dialog"}, {"#page-guide", "#page-guide .guide-dialog"}, "#page-guide, #page-guide *"},
    {"settings", {"#page-settings.active .st-wrap"}, {"#page-settings", ".st-wrap", ".st-wrap > .card"},
     "#page-settings, #page-settings .st-wrap, #page-settings .st-card"},
};

// Before the cases: the download page drawn at the usual size and left idle until its speed
// line has a full minute of samples, after which it draws nothing by itself; the smaller
// window that follows must still get its line drawn to fit.
constexpr const char* kIdle = R"js(
  const s = window.DownloadPage && DownloadPage.state;
  return !!s && s.samples.length >= 60 && !!document.querySelector('#page-download.active #dl-line svg text');
)js";

// ------------------------------------------------------------------- the cases

bool g_idle = false;
size_t g_case = 0;  // size index × pages + page index
bool g_probing = false;
json g_last;
gint64 g_case_started = 0;
gint64 g_ready_since = 0;
int g_failures = 0;
// How long a page may take to be drawn, and then to settle, on a busy machine.
constexpr gint64 kShowLimitUs = 120 * G_USEC_PER_SEC;
constexpr gint64 kSettleLimitUs = 20 * G_USEC_PER_SEC;

const Size& size_of(size_t c) { return kSizes[c / kPages.size()]; }
const Page& page_of(size_t c) { return kPages[c % kPages.size()]; }

void start_case() {
  const Size& s = size_of(g_case);
  gtk_window_resize(GTK_WINDOW(g_window), s.width, s.height);
  webkit_web_view_set_zoom_level(g_view, s.zoom);
  g_case_started = g_get_monotonic_time();
  g_ready_since = 0;
}

void next_case() {
  if (++g_case == std::size(kSizes) * kPages.size()) {
    g_exit = g_failures == 0 ? 0 : 1;
    gtk_main_quit();
    return;
  }
  start_case();
}

void on_measured(GObject* view, GAsyncResult* res, gpointer) {
  g_probing = false;
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (v) {
    char* text = jsc_value_to_string(v);
    g_last = json::parse(text ? text : "", nullptr, false);
    g_free(text);
    g_object_unref(v);
  } else {
    g_last = {{"error", error ? error->message : "?"}};
    g_clear_error(&error);
  }
  const std::string label = std::string(size_of(g_case).label) + ", " + page_of(g_case).name;
  const bool ready = g_last.is_object() && g_last.value("ready", false);
  const bool held = ready && g_last["problems"].empty();
  const gint64 now = g_get_monotonic_time();
  if (ready && !g_ready_since) g_ready_since = now;
  // A page settles within moments of its drawing (a chart follows its box at the next tick):
  // the case holds once it is seen so; a case that never is reports what it saw last.
  if (held) {
    std::printf("ok: %s\n", label.c_str());
    next_case();
    return;
  }
  if (ready ? now - g_ready_since < kSettleLimitUs : now - g_case_started < kShowLimitUs) return;
  std::fprintf(stderr, "FAIL: %s\n", label.c_str());
  if (g_last.is_object() && g_last.contains("problems"))
    for (const auto& p : g_last["problems"]) std::fprintf(stderr, "  %s\n", p.get<std::string>().c_str());
  else
    std::fprintf(stderr, "  the page never showed: %s\n", g_last.dump().c_str());
  ++g_failures;
  next_case();
}

void on_idle_checked(GObject* view, GAsyncResult* res, gpointer) {
  g_probing = false;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
  if (v && jsc_value_to_boolean(v)) {
    g_idle = true;
    std::printf("ok: the download page is idle\n");
    start_case();
  }
  if (v) g_object_unref(v);
}

gboolean measure(gpointer) {
  if (g_probing) return G_SOURCE_CONTINUE;
  g_probing = true;
  if (!g_idle) {
    webkit_web_view_call_async_javascript_function(g_view, kIdle, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_idle_checked, nullptr);
    return G_SOURCE_CONTINUE;
  }
  const Size& s = size_of(g_case);
  const Page& p = page_of(g_case);
  // Lists go as lines of one text (the call takes no arrays).
  const auto lines = [](const std::vector<const char*>& list) {
    std::string out;
    for (const char* t : list) out += std::string(out.empty() ? "" : "\n") + t;
    return out;
  };
  GVariantDict want;
  g_variant_dict_init(&want, nullptr);
  g_variant_dict_insert(&want, "width", "i", s.width);
  g_variant_dict_insert(&want, "height", "i", s.height);
  g_variant_dict_insert(&want, "zoom", "d", s.zoom);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "want", g_variant_dict_end(&want));
  g_variant_dict_insert(&args, "open", "s", p.name);
  g_variant_dict_insert(&args, "ready", "s", lines(p.ready).c_str());
  g_variant_dict_insert(&args, "groups", "s", lines(p.groups).c_str());
  g_variant_dict_insert(&args, "scrolling", "s", p.scrolling);
  webkit_web_view_call_async_javascript_function(g_view, kMeasure, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, on_measured, nullptr);
  return G_SOURCE_CONTINUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_numbers.restart();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gtk_init(&argc, &argv);
  qel::shell::PageReplies replies([](const qel::Result<json>& outcome) { return g_numbers.reply_json(outcome); },
                                  qel::test::post_to_main);
  g_view = qel::test::make_page_view(replies, qel::test::answer_at_once(answer));
  if (!g_view) return 1;
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(g_window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 1261, 788);
  gtk_window_move(GTK_WINDOW(g_window), 0, 0);
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
  g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_widget_show_all(g_window);
  webkit_web_view_load_uri(g_view, std::string(ctx::kStartUrl).c_str());
  g_timeout_add(250, measure, nullptr);
  g_timeout_add_seconds(500, [](gpointer) -> gboolean {
    std::fprintf(stderr, "FAIL: timed out\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return g_exit;
}
