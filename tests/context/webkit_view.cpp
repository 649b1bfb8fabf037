#include "webkit_view.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "context/page_protocol.hpp"
#include "shell/gtk/page_view.hpp"

namespace ctx = qel::context;

namespace qel::test {
namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer refuse_ptr) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto* refuse = static_cast<const PageRefusal*>(refuse_ptr);
  if (*refuse && (*refuse)(path ? path : "")) {
    GError* missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "refused");
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
    return;
  }
  ctx::PageAnswer a = ctx::answer_page_request(path);
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(response, a.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, a.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void run_offscreen(WebKitWebView* view, unsigned limit_seconds) {
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_timeout_add_seconds(limit_seconds, [](gpointer) -> gboolean {
    std::fprintf(stderr, "timed out\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
}

nlohmann::json finished_script_json(GObject* view, GAsyncResult* res) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (!v) {
    std::fprintf(stderr, "checks failed to run: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return nlohmann::json::value_t::discarded;
  }
  char* text = jsc_value_to_string(v);
  auto got = nlohmann::json::parse(text ? text : "", nullptr, false);
  std::printf("%s\n", text ? text : "");
  g_free(text);
  g_object_unref(v);
  return got;
}

bool holds_all(const nlohmann::json& got, const nlohmann::json& want) {
  bool ok = got.is_object();
  for (auto& [k, val] : want.items()) {
    const nlohmann::json have = got.is_object() ? got.value(k, nlohmann::json()) : nlohmann::json();
    if (have != val) {
      std::fprintf(stderr, "check %s: want %s, got %s\n", k.c_str(), val.dump().c_str(), have.dump().c_str());
      ok = false;
    }
  }
  return ok;
}

namespace {

struct CallRoute {
  shell::PageReplies* replies;
  CommandHandler on_call;
};

void on_command(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer route_ptr) {
  auto* route = static_cast<CallRoute*>(route_ptr);
  if (auto call = route->replies->hold(message)) route->on_call(call->text, std::move(call->answer));
}

}  // namespace

WebKitWebView* make_page_view(shell::PageReplies& replies, CommandHandler on_call, PageRefusal refuse) {
  auto context = ctx::generate_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return nullptr;
  }
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  // Lives with the context.
  auto* refusal = new PageRefusal(std::move(refuse));
  webkit_web_context_register_uri_scheme(web, std::string(ctx::kPageScheme).c_str(), on_page_request, refusal,
                                         [](gpointer p) { delete static_cast<PageRefusal*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ctx::kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(ctx::kPageScheme).c_str());

  // Lives with the process: the view's navigation policy refers to its capability.
  static const ctx::AppContext kept = *context;
  auto* route = new CallRoute{&replies, std::move(on_call)};  // lives with the content manager
  WebKitUserContentManager* content = qel::shell::make_page_content(kept, on_command, nullptr, route);
  g_object_weak_ref(G_OBJECT(content), [](gpointer data, GObject*) { delete static_cast<CallRoute*>(data); }, route);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            nullptr));
  g_object_unref(content);
  qel::shell::keep_to_pages(view, kept.capability);
  replies.follow(view);
  return view;
}

}  // namespace qel::test
