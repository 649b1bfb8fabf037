// The window's page view keeps the native side to the pages' own top frame, in a real
// WebKitGTK view: the page API reaches its commands, but a frame inside the page (here an
// inline one with an origin of its own) finds no message handler to post to, and the page
// cannot take the view anywhere but the pages.
// Run under Xvfb by CTest; exit code 0 when every check holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "context/page_api.hpp"
#include "context/webkit_view.hpp"

namespace ctx = qel::context;

namespace {

int g_exit = 1;
std::set<std::string> g_commands;  // every command that reached the native side
std::set<std::string> g_allowed;   // every navigation the view let through
std::set<std::string> g_asked;     // every navigation the view was asked about
nlohmann::json g_got;

void on_call(const std::string& text, qel::shell::PageReplies::Answer answer) {
  auto call = ctx::read_page_call(text);
  const std::string cmd = call ? call->command : "";
  g_commands.insert(cmd);
  if (cmd == "get_app_info") return answer(nlohmann::json{{"name", "岚途客下载站"}});
  answer(qel::Error{"未找到命令：" + cmd});
}

std::string navigation_address(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// Connected after the view's own policy: sees only what that policy let through.
gboolean on_allowed(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) g_allowed.insert(navigation_address(decision));
  return FALSE;
}

// Sees every decision, before any handler.
gboolean on_asked(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  if (g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    g_asked.insert(navigation_address(WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]))));
  return TRUE;
}

constexpr const char* kForeign = "https://example.invalid/away.html";

constexpr const char* kChecks = R"js(
  const out = {};
  const h = window.webkit && window.webkit.messageHandlers;
  out.pageSeesHandler = !!(h && h.qel);
  out.info = (await window.__SHELL__.core.invoke('get_app_info')).name;
  const heard = new Promise((r) => window.addEventListener('message', (e) => r(String(e.data))));
  const inline = document.createElement('iframe');
  inline.sandbox = 'allow-scripts';
  inline.srcdoc = '<script>var h = window.webkit && window.webkit.messageHandlers; var q = h && h.qel;' +
    'var r = "no handler"; if (q) { try { q.postMessage(JSON.stringify({ cmd: "from_frame" })); r = "posted"; }' +
    ' catch (e) { r = "refused"; } } parent.postMessage(r, "*");<\/script>';
  document.body.appendChild(inline);
  out.frame = await heard;
  return JSON.stringify(out);
)js";

void on_checked(GObject* view, GAsyncResult* res, gpointer) {
  const nlohmann::json got = qel::test::finished_script_json(view, res);
  g_got = got.is_object() ? got : nlohmann::json::object();
  g_got["frameCommandArrived"] = g_commands.count("from_frame") > 0;
  // The page then tries to leave; once the view has decided, what it decided is known.
  std::string leave = "location.href = '";
  leave.append(kForeign).append("';");
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), leave.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  g_timeout_add(
      20,
      [](gpointer) -> gboolean {
        if (!g_asked.count(kForeign)) return G_SOURCE_CONTINUE;
        g_got["foreignAllowed"] = g_allowed.count(kForeign) > 0;
        const nlohmann::json want = {{"pageSeesHandler", false},
                                     {"info", "岚途客下载站"},
                                     {"frame", "no handler"},
                                     {"frameCommandArrived", false},
                                     {"foreignAllowed", false}};
        g_exit = qel::test::holds_all(g_got, want) ? 0 : 1;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool checked = false;
  if (event != WEBKIT_LOAD_FINISHED || checked) return;
  checked = true;
  webkit_web_view_call_async_javascript_function(view, kChecks, -1, nullptr, nullptr, nullptr, nullptr, on_checked,
                                                 nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  qel::shell::PageReplies replies(
      [](const qel::Result<nlohmann::json>& outcome) { return ctx::page_reply_json(outcome); },
      qel::test::post_to_main);
  WebKitWebView* view = qel::test::make_page_view(replies, on_call);
  if (!view) return 1;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_allowed), nullptr);
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_asked, nullptr, nullptr);
  // A page of the pages' origin without their policy, so that it may hold frames.
  webkit_web_view_load_html(view, "<!doctype html><body></body>", "qel://app/frames.html");
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  qel::test::run_offscreen(view, 90);
  return g_exit;
}
