// The settings page's sliders in a WebKitGTK window on a virtual display, driven by the X
// server's own pointer and keyboard (XTest): built behind the start page, the glass thumbs sit
// at their values once the page is shown; a click on a track and a drag along it move the
// value, and the release saves it. Then a dialog opened by a click: the sign-out question
// starts on its safe button, and Tab shows the focus ring (WebKit shows none for a focus set by
// script unless asked). The native side is a stand-in that answers what the pages ask at start
// and keeps what `set_config` saves. Exit code 0 when every step holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webkit_input.hpp"
#include "webkit_view.hpp"

// Last: Xlib's key symbols.
#include <X11/keysym.h>

using nlohmann::json;
using qel::test::Gesture;

namespace {

WebKitWebView* g_view = nullptr;

json g_config = qel::test::stand_in_config();
std::vector<json> g_saves;  // every set_config, in order

json site_answer(const json& args) {
  if (args.value("apiPath", "") == "/api/auth/me")
    return {{"ok", true},
            {"status", 200},
            {"data", {{"success", true}, {"user", {{"uid", 10001}, {"nickname", "岚途测试员"}, {"role", "member"}}}}}};
  return {{"ok", false}, {"status", 404}, {"data", {{"success", false}, {"error", "未找到"}}}};
}

json answer(const std::string& cmd, const json& args) {
  if (cmd == "get_config") return g_config;
  if (cmd == "set_config") {
    g_saves.push_back(args);
    g_config[args.value("key", "")] = args.value("value", json());
    return g_config;
  }
  if (cmd == "api_request") return site_answer(args);
  if (auto start = qel::test::stand_in_start_answer(cmd)) return *start;
  return nullptr;
}

// ------------------------------------------------------------------- the input

void press_key(unsigned long sym) {
  qel::test::play({{40, [sym] { qel::test::key(sym); }}});
}

void click_at(double x, double y) { qel::test::play(qel::test::click(g_view, x, y)); }

void drag(double x0, double x1, double y) {
  std::vector<Gesture> g{{40, [x0, y] { qel::test::pointer_to(g_view, x0, y); }},
                         {40, [] { qel::test::button(true); }}};
  for (int i = 1; i <= 10; ++i) g.push_back({40, [=] { qel::test::pointer_to(g_view, x0 + (x1 - x0) * i / 10.0, y); }});
  g.push_back({40, [] { qel::test::button(false); }});
  qel::test::play(std::move(g));
}

// --------------------------------------------------------------------- the steps

// What the page shows: the settings page's state, the two ranges' boxes, and for each the
// glass thumb's offset beside the offset its value asks for.
constexpr const char* kProbe = R"js(
  const out = { shown: !!document.querySelector('#app-root:not(.hidden)') && !/\bstartup-/.test(document.body.className),
    settings: !!document.querySelector('#page-settings.active'), live: !!document.querySelector('[data-lens-live]') };
  for (const id of ['vol-slider', 'thread-slider']) {
    const input = document.getElementById(id);
    const wrap = input && input.closest('.qel-lens-slider');
    if (!input || !input.clientWidth) continue;
    const thumb = wrap ? wrap.querySelector('.lens-slider-thumb') : null;
    const m = thumb ? (thumb.style.transform.match(/-?[\d.]+/g) || []).map(Number) : [];
    const f = (Number(input.value) - Number(input.min)) / (Number(input.max) - Number(input.min));
    const r = input.getBoundingClientRect();
    out[id] = { value: input.value, box: [r.left, r.top, r.width, r.height], glass: !!thumb,
      x: Math.round(m[4] || 0), want: thumb ? Math.round(f * (input.clientWidth - thumb.offsetWidth)) : 0 };
  }
  const avatar = document.querySelector('#nav .nav-avatar');
  if (avatar) { const r = avatar.getBoundingClientRect(); out.avatar = [r.left, r.top, r.width, r.height]; }
  const a = document.activeElement;
  out.dialog = !!document.querySelector('.confirm-card');
  out.focused = a && a.closest('.confirm-card') ? { text: a.textContent, ring: a.matches(':focus-visible') } : null;
  return JSON.stringify(out);
)js";

bool saved(const char* key, const json& value, size_t count) {
  size_t n = 0;
  const json* last = nullptr;
  for (const auto& s : g_saves)
    if (s.value("key", "") == key) {
      ++n;
      last = &s["value"];
    }
  return n >= count && last && *last == value;
}

bool thumbs_on_values(const json& p) {
  for (const char* id : {"vol-slider", "thread-slider"}) {
    if (!p.contains(id) || !p[id]["glass"].get<bool>()) return false;
    if (p[id]["x"] != p[id]["want"]) return false;
  }
  return true;
}

double track_x(const json& box, double fraction) {
  // The native thumb is 24 px wide: its centre runs from 12 px to the width less 12 px.
  return box[0].get<double>() + 12 + (box[2].get<double>() - 24) * fraction;
}
double track_y(const json& box) { return box[1].get<double>() + box[3].get<double>() / 2; }

std::vector<qel::test::CheckStep> steps() {
  return {
      {"the pages are shown",
       [](const json& p) {
         if (!p.value("shown", false)) return false;
         webkit_web_view_evaluate_javascript(g_view, "App.go('settings')", -1, nullptr, nullptr, nullptr, nullptr,
                                             nullptr);
         return true;
       }},
      {"the settings page is shown with both sliders laid out",
       [](const json& p) {
         if (!p.value("settings", false) || !p.contains("vol-slider") || !p.contains("thread-slider")) return false;
         webkit_web_view_evaluate_javascript(
             g_view, "document.getElementById('thread-slider').scrollIntoView({block:'center'})", -1, nullptr, nullptr,
             nullptr, nullptr, nullptr);
         return true;
       }},
      {"the glass thumbs sit at 80 % and at 4 on the first visit",
       [](const json& p) {
         if (!thumbs_on_values(p) || p["vol-slider"]["value"] != "80" || p["thread-slider"]["value"] != "4")
           return false;
         click_at(track_x(p["vol-slider"]["box"], 0.25), track_y(p["vol-slider"]["box"]));
         return true;
       }},
      {"a click at a quarter of the volume track saves about 25 %",
       [](const json& p) {
         if (g_saves.empty()) return false;
         const json& v = g_config["volume"];
         if (!v.is_number() || v.get<double>() < 0.2 || v.get<double>() > 0.3) return false;
         drag(track_x(p["vol-slider"]["box"], 0.25), track_x(p["vol-slider"]["box"], 1.1),
              track_y(p["vol-slider"]["box"]));
         return true;
       }},
      {"a drag to the end of the track saves 100 %",
       [](const json& p) {
         if (!saved("volume", 1, 2) || p["vol-slider"]["value"] != "100") return false;
         click_at(track_x(p["thread-slider"]["box"], 0.0), track_y(p["thread-slider"]["box"]));
         return true;
       }},
      {"a click at the start of the thread track saves one thread",
       [](const json& p) { return saved("dlThreads", 1, 1) && p["thread-slider"]["value"] == "1"; }},
      {"the glass thumbs follow the new values",
       [](const json& p) {
         if (!thumbs_on_values(p) || !p.contains("avatar")) return false;
         const json& b = p["avatar"];
         click_at(b[0].get<double>() + b[2].get<double>() / 2, b[1].get<double>() + b[3].get<double>() / 2);
         return true;
       }},
      {"the sign-out question opened by a click starts on its safe button",
       [](const json& p) {
         if (!p.value("dialog", false) || !p["focused"].is_object() || p["focused"]["text"] != "取消") return false;
         press_key(XK_Tab);
         return true;
       }},
      {"Tab moves to the next button and shows its focus ring",
       [](const json& p) {
         return p["focused"].is_object() && p["focused"]["text"] == "退出" && p["focused"]["ring"] == true;
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_view = qel::test::make_numbered_page_view(qel::test::answer_at_once(answer));
  if (!g_view) return 1;
  qel::test::show_start_page(g_view);
  // Short of the test's own limit: a busy machine takes a minute and more for the steps.
  const auto outcome = qel::test::run_check_steps(g_view, kProbe, steps(), qel::test::playing, 170);
  if (!outcome.passed) return 1;
  std::printf("glass rendering: %s\n", outcome.last.value("live", false) ? "WebGL" : "fallback");
  return 0;
}
