// The window's own requests in a development build: a WebKit view routed to the fake site
// reaches it under the site's name, as the network test's latency probe does in the demo.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>

#include "core/fake_site_support.hpp"
#include "qel/build_config.hpp"
#include "shell/gtk/dev_site.hpp"

namespace qel::shell {
namespace {

// The page's probe, as the toolbox makes it: the status, or the error's name.
constexpr const char* kProbe = R"js(
  try {
    const r = await fetch(url, { cache: 'no-store' });
    return String(r.status);
  } catch (e) {
    return 'failed: ' + e.name;
  }
)js";

// Runs the probe in a fresh view of `web` (on a blank page, as cross-origin as the app's
// own scheme); gives up after 60 s.
std::string probe(WebKitWebContext* web, const std::string& url) {
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr)));
  webkit_web_view_load_html(view, "<!doctype html><title>probe</title>", "about:blank");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Run {
    GMainLoop* loop;
    std::optional<std::string> answer;
  } run{loop, std::nullopt};
  auto loaded = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer r) {
                                   if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<Run*>(r)->loop);
                                 }),
                                 &run);
  const guint limit = g_timeout_add_seconds(
      60,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_CONTINUE;
      },
      loop);
  g_main_loop_run(loop);
  g_signal_handler_disconnect(view, loaded);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "url", "s", url.c_str());
  webkit_web_view_call_async_javascript_function(
      view, kProbe, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      +[](GObject* v, GAsyncResult* res, gpointer r) {
        auto* state = static_cast<Run*>(r);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          state->answer = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          state->answer = std::string("script error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        g_main_loop_quit(state->loop);
      },
      &run);
  g_main_loop_run(loop);
  g_source_remove(limit);
  g_main_loop_unref(loop);
  g_object_unref(view);
  return run.answer.value_or("no answer within 60 s");
}

TEST(DevSitePages, TheWindowsOwnRequestsReachTheFakeSiteUnderItsName) {
  if (!build::kDevSite) GTEST_SKIP() << "a release build routes nothing";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  test::FakeSite site({.extra_args = {"--page-proxy"}});
  ASSERT_TRUE(site.ok());
  ASSERT_NE(site.page_proxy_port(), 0);
  const std::map<std::string, std::string> vars = {
      {"QEL_DEV_PAGE_PROXY", "127.0.0.1:" + std::to_string(site.page_proxy_port())},
      {"QEL_DEV_SITE_CERT", site.cert()}};
  const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };

  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  ASSERT_TRUE(route_pages_to_dev_site(web, env));
  EXPECT_EQ(probe(web, site.url("/api/live_map")), "200");
  // The tunnel carries the site's name only.
  EXPECT_EQ(probe(web, "https://other.example/api/live_map"), "failed: TypeError");
  g_object_unref(web);

  // Without both settings nothing is routed.
  for (const char* missing : {"QEL_DEV_PAGE_PROXY", "QEL_DEV_SITE_CERT"}) {
    const platform::EnvLookup partial = [&](std::string_view name) -> std::optional<std::string> {
      return name == missing ? std::nullopt : env(name);
    };
    WebKitWebContext* plain = webkit_web_context_new_ephemeral();
    EXPECT_FALSE(route_pages_to_dev_site(plain, partial)) << missing;
    g_object_unref(plain);
  }
}

}  // namespace
}  // namespace qel::shell
