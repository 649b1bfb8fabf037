// Every page and dialog in a WebKitGTK window at the usual size (1261 × 788), at the window's
// smallest size (900 × 600), and both again with WebKit's page zoom at 150 % (what a desktop
// with larger text gives the pages: a 900 × 600 window then holds a 600 × 400 CSS viewport).
// In each: the page or dialog lies whole below the title bar; no block overlaps its neighbour
// (its content included), none is pushed out of the view, none is cut by the box that holds it
// unless that box scrolls by design, and such a box shows a few lines at a time; no text is
// squashed to a sliver; in the charts no drawing crosses a text and no text is drawn smaller
// than readable. The native side is a stand-in that answers what the pages ask with a small
// site. Exit code 0 when every case holds.
//
// With QEL_FIT_SHOTS set to a folder, a picture of every case at every size is written there
// (named after the size and the case), for a reader of a change to look at.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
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

const char* const kLongPath = "/home/player/.local/share/BeamMP-Launcher/Resources/Client/long-folder-name/mods";

// The stand-in settings with long download and mods folders, for the footer's path.
json g_config = [] {
  json config = qel::test::stand_in_config();
  config["dlPath"] = kLongPath;
  config["offlineModsPath"] = kLongPath;
  return config;
}();

// A catalogue whose many series take several rows of chips.
json files() {
  const char* series[] = {"A", "B", "C", "Q", "S", "T", "U", "V", "W", "X", "Y", "Z", "AB", "CQ"};
  const char* kinds[] = {"车辆", "地图", "整合包", "配件"};
  json out = json::array();
  int i = 0;
  for (const char* s : series) {
    out.push_back({{"relativePath", "vehicles/qel_" + std::to_string(i) + ".zip"},
                   {"server", s},
                   {"category", kinds[i % 4]},
                   {"nature", "公开"},
                   {"size", 1048576 * (i + 1)},
                   {"contentUpdatedAt", 1772352000000},
                   {"sha256", std::string(64, 'a')},
                   {"status", "download"}});
    ++i;
  }
  return out;
}

json servers() {
  json out = json::array();
  for (const char* id : {"a1", "b1", "c1", "q1", "g1", "a2"})
    out.push_back({{"id", id},
                   {"name", std::string("岚途 ") + id + " 服"},
                   {"host", "127.0.0.1"},
                   {"port", 30814},
                   {"serverDownloads", json::array()},
                   {"available", true},
                   {"requiredMods", json::array()}});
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
  if (cmd == "get_agreement")
    return "岚途客模组下载器使用协议\n" + std::string(40, '-') + "\n第一条 使用本软件即表示同意本协议。";
  if (cmd == "api_request") return site(args.value("apiPath", ""));
  if (auto start = qel::test::stand_in_start_answer(cmd)) return *start;
  if (cmd == "diagnostic_sources")
    return {{"message", "未找到正在运行的游戏，请选择要附带的游戏日志目录。"},
            {"candidates", json::array({{{"id", "c1"},
                                         {"root", kLongPath},
                                         {"historical", true},
                                         {"log", {{"version", "0.36.4"}, {"date", "2026-12-01"}}}}})}};
  if (cmd == "ai_history_load") return nullptr;
  return nullptr;
}

// ------------------------------------------------------------------ the measure

// The measure's body comes in three parts: what reads the window and the page, the case's
// own opening steps (run once, the first time the page is shown at the case's first size),
// and what finds the problems. Its arguments: `want` (the window's size and zoom),
// `caseName`, `ready` (selectors, one a line, all present once the case is drawn), `groups`
// (selectors, one a line, of boxes whose element children are the blocks that must not
// overlap), `scrolling` (a selector of the boxes that scroll their blocks by design) and
// `frame` (a selector of the page or dialog).
constexpr const char* kMeasureHead = R"js(
  const out = { sized: Math.abs(innerWidth * want.zoom - want.width) < 2 && Math.abs(innerHeight * want.zoom - want.height) < 2,
    shown: !!document.querySelector('#app-root:not(.hidden)') && !/\bstartup-/.test(document.body.className) };
  if (!out.sized || !out.shown) return JSON.stringify(out);
  if (window.__fitOpened !== caseName) {
    window.__fitOpened = caseName;
    try { openCase(); } catch (e) { out.openError = String(e); }
    return JSON.stringify(out);
  }
  // Laid out and painted (the content of a closed details element is laid out, not painted).
  const shown = (e) => e.getClientRects().length > 0 && e.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  if (!ready.split('\n').every((s) => { const e = document.querySelector(s); return e && shown(e); })) return JSON.stringify(out);
  // A page or dialog on its way in (fading, sliding, growing) is measured once it has arrived:
  // a card still transparent would hold by showing nothing.
  const arriving = (f) => document.getAnimations().some((a) => a.playState === 'running' && a.effect && a.effect.target &&
    (a.effect.target.contains(f) || f.contains(a.effect.target)) && a.effect.getComputedTiming().endTime !== Infinity);
  if (Array.from(document.querySelectorAll(frame)).some(arriving)) return JSON.stringify(out);
)js";

constexpr const char* kMeasureBody = R"js(
  out.ready = true;
  const problems = [];
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
    (typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\s+/).join('.') : '');
  const clips = (cs) => cs.overflowX !== 'visible' || cs.overflowY !== 'visible';
  const scrolls = (cs) => /(auto|scroll)/.test(cs.overflowX + ' ' + cs.overflowY);
  const box = (r) => ({ l: r.left, t: r.top, r: r.right, b: r.bottom });
  const cut = (a, c) => ({ l: Math.max(a.l, c.l), t: Math.max(a.t, c.t), r: Math.min(a.r, c.r), b: Math.min(a.b, c.b) });
  const empty = (a) => a.r - a.l < 0.5 || a.b - a.t < 0.5;
  const text = (a) => [a.l, a.t, a.r, a.b].map(Math.round).join(',') + (a.out && a.out.length ? ' reached by ' + a.out.join(' ') : '');
  // Below the title bar, which lies over every page and dialog.
  const bar = document.getElementById('titlebar');
  const view = { l: 0, t: bar ? bar.getBoundingClientRect().bottom : 0, r: innerWidth, b: innerHeight };
  const inside = (a, c) => a.l >= c.l - 1 && a.t >= c.t - 1 && a.r <= c.r + 1 && a.b <= c.b + 1;
  // A box whose content scrolls by design: what lies beyond it can be scrolled into sight.
  // Anywhere else a block scrolled out of sight counts as cut.
  const scroller = (a) => { const cs = getComputedStyle(a);
    return scrolls(cs) && a.matches(scrolling) && (a.scrollHeight > a.clientHeight + 1 || a.scrollWidth > a.clientWidth + 1); };
  // Scrolled out of sight inside a box that scrolls by design (a row below the fold).
  const scrolledAway = (e) => {
    const r = box(e.getBoundingClientRect());
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) if (scroller(a) && empty(cut(r, box(a.getBoundingClientRect())))) return true;
    return false;
  };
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
  for (const f of document.querySelectorAll(frame)) {
    if (shown(f) && !inside(box(f.getBoundingClientRect()), view)) problems.push(name(f) + ' leaves the window (' + text(box(f.getBoundingClientRect())) + ')');
  }
  const seen = new Set();
  const roots = [];
  for (const sel of groups.split('\n')) {
    for (const g of document.querySelectorAll(sel)) {
      if (!shown(g)) continue;
      roots.push(g);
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
  // A box that scrolls by design shows at least three lines of its content at a time.
  for (const a of document.querySelectorAll(scrolling)) {
    if (!shown(a) || !roots.some((g) => g.contains(a))) continue;
    const size = parseFloat(getComputedStyle(a).fontSize);
    if (a.scrollHeight > a.clientHeight + 1 && a.clientHeight < 4 * size) problems.push(name(a) + ' scrolls in a sliver ' + a.clientHeight + ' px high');
  }
  // Text squashed to a sliver: an element whose own words run past a box narrower than three
  // of its characters (a table column without room), or wrap into a column of lines two
  // characters wide (a button with no width). Visually hidden labels (a pixel square) are left
  // alone.
  const squashed = new Set();
  const range = document.createRange();
  for (const g of roots) {
    for (const e of [g, ...g.querySelectorAll('*')]) {
      if (e instanceof SVGElement || squashed.has(e) || !shown(e)) continue;
      const words = Array.from(e.childNodes).filter((n) => n.nodeType === 3 && n.textContent.trim());
      const own = words.map((n) => n.textContent).join('').trim();
      if (Array.from(own).length < 3) continue;
      const r = e.getBoundingClientRect();
      if (r.width <= 1 && r.height <= 1) continue;
      const size = parseFloat(getComputedStyle(e).fontSize);
      const sliver = (e.clientWidth < 3 * size && e.scrollWidth > e.clientWidth + 1) ||
        (e.clientHeight < size && e.scrollHeight > e.clientHeight + 1);
      let lines = 0, widest = 0;
      for (const n of words) {
        range.selectNodeContents(n);
        const tops = new Set();
        for (const q of range.getClientRects()) { tops.add(Math.round(q.top)); widest = Math.max(widest, q.width); }
        lines += tops.size;
      }
      const column = lines >= 3 && widest < 2.5 * size;
      if ((sliver || column) && !scrolledAway(e)) {
        squashed.add(e);
        if (squashed.size <= 4) problems.push(name(e) + ' "' + own.slice(0, 12) + '" is squashed to ' + r.width.toFixed(1) + ' px');
      }
    }
  }
  // The charts: every text drawn at a readable size, and no drawing (a line, an arc, a needle,
  // a filled area) crossing a text's letters, taken as the middle three fifths of the text's
  // line box across its width.
  const READABLE = 8;
  const svgs = new Set();
  for (const g of roots) for (const svg of g.querySelectorAll('svg')) svgs.add(svg);
  for (const svg of svgs) {
    if (!shown(svg)) continue;
    const texts = Array.from(svg.querySelectorAll('text')).filter((t) => shown(t) && t.textContent.trim());
    if (!texts.length) continue;
    const shapes = Array.from(svg.querySelectorAll('path, polyline, polygon, line, circle, ellipse, rect')).filter((s) => {
      if (!shown(s)) return false;
      const cs = getComputedStyle(s);
      return cs.stroke !== 'none' || cs.fill !== 'none';
    });
    // From the drawing's units to CSS pixels: the box the page gives the drawing over its view
    // box (stretched, or fitted whole); inside the drawing, through the elements' own transforms.
    const vb = svg.viewBox.baseVal, own = svg.getBoundingClientRect();
    let sx = 1, sy = 1;
    if (vb && vb.width > 0 && vb.height > 0) {
      sx = own.width / vb.width;
      sy = own.height / vb.height;
      if (svg.preserveAspectRatio.baseVal.align !== SVGPreserveAspectRatio.SVG_PRESERVEASPECTRATIO_NONE) sx = sy = Math.min(sx, sy);
    }
    const toSvg = svg.getScreenCTM() && svg.getScreenCTM().inverse();
    for (const t of texts) {
      const label = '"' + t.textContent.trim().slice(0, 20) + '" in ' + name(svg.parentElement);
      const bb = t.getBBox();
      const toScreen = t.getScreenCTM();
      if (!toScreen || !toSvg || !(bb.width > 0)) continue;
      const inSvg = toSvg.multiply(toScreen);
      const ky = Math.hypot(inSvg.c, inSvg.d) * sy, kx = Math.hypot(inSvg.a, inSvg.b) * sx;
      // The size the text asks for: WebKit's computed size of a drawing's text is divided by the
      // page zoom, its attribute is not.
      const size = parseFloat(t.getAttribute('font-size') || getComputedStyle(t).fontSize) * ky;
      if (size < READABLE) problems.push(label + ' is drawn at ' + size.toFixed(1) + ' px');
      for (const s of shapes) {
        const toShape = s.getScreenCTM();
        if (!toShape) continue;
        const back = toShape.inverse();
        const cs = getComputedStyle(s);
        // Points half a pixel apart down the band and two across it: a thin line between
        // two rows of points would pass unseen.
        const rows = Math.min(40, Math.ceil(0.6 * bb.height * ky / 0.5)), cols = Math.min(60, Math.ceil(bb.width * kx / 2));
        let crossed = false;
        for (let i = 0; i <= cols && !crossed; i++) {
          for (let k = 0; k <= rows && !crossed; k++) {
            const p = new DOMPoint(bb.x + bb.width * i / cols, bb.y + bb.height * (0.2 + 0.6 * k / rows)).matrixTransform(toScreen).matrixTransform(back);
            crossed = (cs.stroke !== 'none' && s.isPointInStroke(p)) || (cs.fill !== 'none' && s.isPointInFill(p));
          }
        }
        if (crossed) problems.push(label + ' is crossed by its ' + s.tagName);
      }
    }
  }
  out.problems = problems;
  return JSON.stringify(out);
)js";

struct Size {
  const char* label;
  const char* file;  // the pictures' names
  int width, height;
  double zoom;
};
const Size kSizes[] = {{"1261×788", "1261x788", 1261, 788, 1.0},
                       {"900×600", "900x600", 900, 600, 1.0},
                       {"150 %", "1261x788-150", 1261, 788, 1.5},
                       {"150 % at 900×600", "900x600-150", 900, 600, 1.5}};

struct Case {
  const char* name;
  const char* open;  // run once when the case starts
  std::vector<const char*> ready;
  const char* frame;  // the page or dialog, which lies whole in the window below the title bar
  std::vector<const char*> groups;
  const char* scrolling;
  const char* close;  // run once when the case ends
};

constexpr const char* kCloseModals = "UI.closeModals(); App.go('download');";
const std::vector<Case> kCases = {
    {"download",
     "App.go('download');",
     {"#page-download.active tbody tr[data-id]", "#page-download.active #dl-quota .quota-text", "#dl-line svg text"},
     "#page-download",
     {"#page-download", "#page-download .dl-layout", ".dl-side", ".dl-chips", ".dl-stats", ".stat-block", ".dl-main",
      ".dl-head", ".dl-footer", ".dl-path"},
     "#page-download, .dl-chips, .mods-table-wrap",
     ""},
    {"join",
     "App.go('join');",
     {"#page-join.active .server-entry"},
     "#page-join",
     {"#page-join", "#page-join .join-layout", ".join-sidebar", ".join-filter", ".join-chips", ".join-directory",
      ".join-directory-head"},
     "#page-join, .join-servers",
     ""},
    {"assistant",
     "AiAssistant.open();",
     {"#page-toolbox.active .ai-side:not([hidden]) .ai-quota .ai-quota-line"},
     "#page-toolbox",
     {"#page-toolbox", ".tb-side", ".tb-side-content", ".ai-side", ".ai-quota", ".tb-main", ".ai-main",
      ".ai-composer-bar"},
     "#page-toolbox, .tb-side-content, .ai-list, .ai-chat, .tb-ai-area",
     ""},
    {"guide",
     "App.go('guide');",
     {"#page-guide.active .guide-dialog"},
     "#page-guide",
     {"#page-guide", "#page-guide .guide-dialog", "#page-guide .guide-choices", "#page-guide .guide-foot"},
     "#page-guide, #page-guide *",
     ""},
    {"settings",
     "App.go('settings');",
     {"#page-settings.active .st-wrap"},
     "#page-settings",
     {"#page-settings", ".st-wrap", ".st-wrap > .card"},
     "#page-settings, #page-settings .st-wrap, #page-settings .st-card",
     ""},
    {"cleanup dialog",
     "ModCleanup.show({ directory: '/home/player/mods', remove: async () => ({ deleted: [] }), files: Array.from({ length: 9 },"
     " (_, i) => ({ path: '/home/player/mods/old_mod_' + i + '.zip', name: 'old_mod_' + i + '.zip', size: 1048576 * (i + 1) })) });",
     {".cleanup-card .cleanup-delete"},
     ".cleanup-card",
     {".cleanup-mask", ".cleanup-card", ".cleanup-body", ".cleanup-footer"},
     ".cleanup-card .modal-body, .cleanup-list",
     kCloseModals},
    {"update question",
     "UI.confirm({ title: '发现新版本 v1.6.0', message: '当前版本 v1.5.14。\\n点击「立即更新」将直接下载、安装并重启软件；"
     "暂不更新不影响继续使用。', okText: '立即更新', cancelText: '暂不更新' });",
     {".confirm-card .modal-foot .btn"},
     ".confirm-card",
     {".modal-mask", ".confirm-card", ".confirm-card .modal-foot"},
     ".confirm-card .confirm-text",
     kCloseModals},
    {"diagnostics export",
     "bridge.exportDiagnostics('1.5.14');",
     {".confirm-card #diagnostic-source"},
     ".confirm-card",
     {".modal-mask", ".confirm-card", ".confirm-card .modal-foot"},
     ".confirm-card .confirm-text",
     kCloseModals},
    {"agreement",
     "Agreement.open({ readOnly: true });",
     {".agreement-card .agreement-text"},
     ".agreement-card",
     {".modal-mask", ".agreement-card", ".agreement-card .modal-foot"},
     ".agreement-card .agreement-area",
     kCloseModals},
    {"licence notices",
     "OpenSourceLicenses.open();",
     {".open-source-dialog[open] .os-pane"},
     ".open-source-dialog",
     {".open-source-dialog", ".os-head", ".os-body", ".os-list"},
     ".os-list, .os-pane",
     "document.querySelector('.open-source-dialog[open]').close();"},
    {"guide dialog",
     "OnlineGuide.open(null, { allowModal: true });",
     {".guide-mask .guide-dialog .guide-foot .btn"},
     ".guide-mask .guide-dialog",
     {".guide-mask", ".guide-mask .guide-dialog", ".guide-mask .guide-choices", ".guide-mask .guide-foot"},
     ".guide-mask .guide-dialog *",
     "OnlineGuide.leavePage(); App.go('download');"},
    {"BeamMP sign-in",
     "BeammpAccount.open();",
     {".beammp-login-card .beammp-foot .btn"},
     ".beammp-login-card",
     {".beammp-login-card", ".beammp-form", ".beammp-foot"},
     ".beammp-login-card",
     "document.querySelector('.beammp-login-shell').close();"},
    {"assistant trash",
     "AiAssistant.open(); document.querySelector('.ai-trash').click();",
     {"dialog.ai-trash-dialog[open] .ai-dialog-foot .btn"},
     "dialog.ai-trash-dialog",
     {"dialog.ai-trash-dialog", ".ai-trash-dialog .ai-dialog-foot"},
     ".ai-trash-list",
     "document.querySelector('dialog.ai-trash-dialog').close(); App.go('download');"},
    {"assistant rename",
     "AiAssistant.open(); document.querySelector('.ai-row.active [aria-label=\"重命名会话\"]').click();",
     {"dialog.ai-rename-dialog[open] .ai-dialog-foot .btn"},
     "dialog.ai-rename-dialog",
     {"dialog.ai-rename-dialog", ".ai-rename-dialog .ai-dialog-foot"},
     ":not(*)",
     "document.querySelector('dialog.ai-rename-dialog').close(); App.go('download');"},
    // Last: the sign-in dialog stays the page's until a sign-in, so it is taken away by hand.
    {"sign-in",
     "Login.showDialog();",
     {".login-card .modal-foot .btn.primary"},
     ".login-card",
     {".login-mask", ".login-card", ".login-body", ".login-card .folder-row", ".login-card .modal-foot"},
     ".login-card .login-body",
     "document.querySelector('.login-mask').remove();"},
};

// Before the cases: the download page drawn at the usual size and left idle until its speed
// line has a full minute of samples, after which it draws nothing by itself; the sizes that
// follow must still get its line drawn to fit.
constexpr const char* kIdle = R"js(
  const s = window.DownloadPage && DownloadPage.state;
  return !!s && s.samples.length >= 60 && !!document.querySelector('#page-download.active #dl-line svg text');
)js";

// ------------------------------------------------------------------- the cases

bool g_idle = false;
size_t g_step = 0;    // case index × sizes + size index
bool g_busy = false;  // a script call is on its way
json g_last;
gint64 g_step_started = 0;
gint64 g_ready_since = 0;
int g_failures = 0;
std::string g_shots;  // the pictures' folder, when asked for
// How long a case may take to be drawn, and then to settle, on a busy machine.
constexpr gint64 kShowLimitUs = 120 * G_USEC_PER_SEC;
constexpr gint64 kSettleLimitUs = 20 * G_USEC_PER_SEC;

const Case& case_of(size_t step) { return kCases[step / std::size(kSizes)]; }
const Size& size_of(size_t step) { return kSizes[step % std::size(kSizes)]; }

void start_step() {
  const Size& s = size_of(g_step);
  gtk_window_resize(GTK_WINDOW(g_window), s.width, s.height);
  webkit_web_view_set_zoom_level(g_view, s.zoom);
  g_step_started = g_get_monotonic_time();
  g_ready_since = 0;
}

void next_step() {
  const bool case_ends = (g_step + 1) % std::size(kSizes) == 0;
  if (case_ends && *case_of(g_step).close)
    webkit_web_view_call_async_javascript_function(g_view, case_of(g_step).close, -1, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  if (++g_step == std::size(kCases) * std::size(kSizes)) {
    g_exit = g_failures == 0 ? 0 : 1;
    gtk_main_quit();
    return;
  }
  start_step();
}

std::string shot_name() {
  std::string name = std::string(size_of(g_step).file) + "-" + case_of(g_step).name + ".png";
  for (char& c : name)
    if (c == ' ') c = '-';
  return g_shots + "/" + name;
}

// The step is over: its picture first, when asked for: the window's pixels as the display
// shows them (a snapshot of the page alone would paint it again, with its glass canvases as
// they were last handed over). The picture waits until the page's glass is idle and it has
// drawn some more frames, then for the window to paint as many more (the window shows a frame
// of the page some time after the page drew it; a new size takes longest).
constexpr int kPictureFrames = 8;
constexpr const char* kPictureReady = R"js(
  const lens = await import('/components/lens-ui.js').catch(() => null);
  const frame = () => new Promise((done) => requestAnimationFrame(done));
  for (let i = 0; i < 100; i++) {
    await frame();
    if (!(lens && Array.from(lens.state.systems.values()).some((s) => s.renderer && s.renderer.raf))) break;
  }
  for (let i = 0; i < frames; i++) await frame();
  return true;
)js";

int g_paints_left = 0;

void take_picture() {
  GdkWindow* window = gtk_widget_get_window(g_window);
  GdkPixbuf* picture =
      window ? gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window))
             : nullptr;
  GError* error = nullptr;
  if (!picture || !gdk_pixbuf_save(picture, shot_name().c_str(), "png", &error, nullptr)) {
    std::fprintf(stderr, "no picture of %s: %s\n", shot_name().c_str(), error ? error->message : "?");
    g_clear_error(&error);
  }
  if (picture) g_object_unref(picture);
}

gboolean on_window_paint(GtkWidget*, GdkFrameClock*, gpointer) {
  if (--g_paints_left > 0) {
    gtk_widget_queue_draw(g_window);
    return G_SOURCE_CONTINUE;
  }
  take_picture();
  g_busy = false;
  next_step();
  return G_SOURCE_REMOVE;
}

void on_picture_ready(GObject* view, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (v) g_object_unref(v);
  g_clear_error(&error);
  g_paints_left = kPictureFrames;
  gtk_widget_add_tick_callback(g_window, on_window_paint, nullptr, nullptr);
  gtk_widget_queue_draw(g_window);
}

void end_step() {
  if (g_shots.empty()) {
    next_step();
    return;
  }
  g_busy = true;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "frames", "i", kPictureFrames);
  webkit_web_view_call_async_javascript_function(g_view, kPictureReady, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, on_picture_ready, nullptr);
}

void on_measured(GObject* view, GAsyncResult* res, gpointer) {
  g_busy = false;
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
  const std::string label = std::string(size_of(g_step).label) + ", " + case_of(g_step).name;
  const bool ready = g_last.is_object() && g_last.value("ready", false);
  const bool held = ready && g_last["problems"].empty();
  const gint64 now = g_get_monotonic_time();
  if (ready && !g_ready_since) g_ready_since = now;
  // A case settles within moments of its drawing (a chart follows its box at the next tick, a
  // dialog ends its entrance): it holds once it is seen so; one that never is reports what it
  // saw last.
  if (held) {
    std::printf("ok: %s\n", label.c_str());
    end_step();
    return;
  }
  if (ready ? now - g_ready_since < kSettleLimitUs : now - g_step_started < kShowLimitUs) return;
  std::fprintf(stderr, "FAIL: %s\n", label.c_str());
  if (g_last.is_object() && g_last.contains("problems"))
    for (const auto& p : g_last["problems"]) std::fprintf(stderr, "  %s\n", p.get<std::string>().c_str());
  else std::fprintf(stderr, "  never drawn: %s\n", g_last.dump().c_str());
  ++g_failures;
  end_step();
}

void on_idle_checked(GObject* view, GAsyncResult* res, gpointer) {
  g_busy = false;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
  if (v && jsc_value_to_boolean(v)) {
    g_idle = true;
    std::printf("ok: the download page is idle\n");
    start_step();
  }
  if (v) g_object_unref(v);
}

gboolean measure(gpointer) {
  if (g_busy) return G_SOURCE_CONTINUE;
  g_busy = true;
  if (!g_idle) {
    webkit_web_view_call_async_javascript_function(g_view, kIdle, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_idle_checked, nullptr);
    return G_SOURCE_CONTINUE;
  }
  const Size& s = size_of(g_step);
  const Case& c = case_of(g_step);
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
  g_variant_dict_insert(&args, "caseName", "s", c.name);
  g_variant_dict_insert(&args, "ready", "s", lines(c.ready).c_str());
  g_variant_dict_insert(&args, "groups", "s", lines(c.groups).c_str());
  g_variant_dict_insert(&args, "scrolling", "s", c.scrolling);
  g_variant_dict_insert(&args, "frame", "s", c.frame);
  const std::string body = std::string("const openCase = () => { ") + c.open + " };\n" + kMeasureHead + kMeasureBody;
  webkit_web_view_call_async_javascript_function(g_view, body.c_str(), -1, g_variant_dict_end(&args), nullptr, nullptr,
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
  if (const char* dir = std::getenv("QEL_FIT_SHOTS"); dir && *dir) {
    g_shots = dir;
    g_mkdir_with_parents(dir, 0700);
  }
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
  g_timeout_add_seconds(
      840,
      [](gpointer) -> gboolean {
        std::fprintf(stderr, "FAIL: timed out\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return g_exit;
}
