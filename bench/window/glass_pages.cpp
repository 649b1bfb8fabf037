// The pages in a WebKitGTK window the size of the client's, painted as the client paints them
// (compositing off), on the download page, the native side a stand-in answering with a small
// catalogue, for the glass measurement (bench/window/glass-idle.sh): with the glass, or with the
// glass set refused (the pages then keep their native controls). Once the download page is shown
// (and, with the glass, its stages drawn) it prints one line, "shown contexts=N stages=M" (the
// WebGL contexts the page made and the glass stages drawn), then sits idle until ended.
//
//   qel-bench-glass-pages [--no-glass]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "webkit_view.hpp"

using nlohmann::json;

namespace {

WebKitWebView* g_view = nullptr;
bool g_glass = true;
bool g_probing = false;
bool g_shown = false;

json files() {
  const char* kinds[] = {"车辆", "地图", "整合包", "配件"};
  json out = json::array();
  for (int i = 0; i < 40; ++i)
    out.push_back({{"relativePath", "vehicles/qel_mod_" + std::to_string(i) + ".zip"},
                   {"server", i % 3 ? "A" : "B"},
                   {"category", kinds[i % 4]},
                   {"nature", "公开"},
                   {"size", 1048576 * (i + 1)},
                   {"contentUpdatedAt", 1772352000000},
                   {"sha256", std::string(64, 'a')}});
  return out;
}

json answer(const std::string& cmd, const json& args) {
  if (cmd == "get_config" || cmd == "set_config") {
    json config = qel::test::stand_in_config();
    config["dlPath"] = "/mods";
    return config;
  }
  if (cmd == "get_app_info")
    return {{"version", "1.5.14"}, {"name", "岚途客下载站"}, {"platform", "linux"}, {"isWin11", false}};
  if (cmd == "api_request") return qel::test::stand_in_site(args.value("apiPath", ""), files());
  if (cmd == "list_local_mods" || cmd == "hash_files") return json::array();
  if (cmd == "window_get_maximized") return false;
  if (cmd == "join_account_status")
    return {{"authorized", false}, {"username", ""}, {"saved", false}, {"reason", ""}, {"gameRunning", false}};
  return nullptr;
}

// Counts, from the page's first script on, the canvases that get a WebGL context.
constexpr const char* kCountContexts = R"js(
  (() => {
    const made = new Set();
    const ask = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      const c = ask.call(this, kind, ...rest);
      if (c && /webgl/.test(kind)) made.add(this);
      return c;
    };
    Object.defineProperty(window, '__glCanvases', { value: () => made.size });
  })();
)js";

constexpr const char* kProbe = R"js(
  const shown = !!document.querySelector('#page-download.active tbody tr[data-id]') && !/\bstartup-/.test(document.body.className);
  const ready = window.LensUIReady ? await window.LensUIReady.then(() => true, () => true) : false;
  return JSON.stringify({ shown: shown && ready, contexts: window.__glCanvases ? window.__glCanvases() : -1,
    stages: document.querySelectorAll('[data-lens-live]').length });
)js";

void on_probe(GObject* view, GAsyncResult* res, gpointer) {
  g_probing = false;
  const json p = qel::test::script_json(view, res);
  if (!p.is_object() || !p.value("shown", false)) return;
  if (g_glass && p.value("stages", 0) == 0) return;
  std::printf("shown contexts=%d stages=%d\n", p.value("contexts", -1), p.value("stages", 0));
  std::fflush(stdout);
  g_shown = true;
}

// Looks until the page is shown; from then on it sits idle.
gboolean probe(gpointer) {
  if (g_shown) return G_SOURCE_REMOVE;
  if (g_probing) return G_SOURCE_CONTINUE;
  g_probing = true;
  webkit_web_view_call_async_javascript_function(g_view, kProbe, -1, nullptr, nullptr, nullptr, nullptr, on_probe,
                                                 nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_glass = !(argc > 1 && std::strcmp(argv[1], "--no-glass") == 0);
  // Without the glass the page cannot load the set's adapter: it keeps its native controls.
  qel::test::PageRefusal refuse = nullptr;
  if (!g_glass)
    refuse = [](const std::string& path) { return path.find("/components/lens-ui.js") != std::string::npos; };
  g_view = qel::test::make_numbered_page_view(qel::test::answer_at_once(answer), refuse);
  if (!g_view) return 1;
  WebKitUserScript* counting = webkit_user_script_new(kCountContexts, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(g_view), counting);
  webkit_user_script_unref(counting);
  // As the client's window: painted without compositing.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(g_view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = qel::test::show_start_page(g_view, g_glass ? "qel-bench-glass" : "qel-bench-no-glass");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add(200, probe, nullptr);
  gtk_main();
  return 0;
}
