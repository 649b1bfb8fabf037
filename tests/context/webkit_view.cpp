#include "webkit_view.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "context/app_context.hpp"
#include "context/page_api.hpp"
#include "context/page_protocol.hpp"

namespace ctx = qel::context;

namespace qel::test {
namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  ctx::PageAnswer a = ctx::answer_page_request(webkit_uri_scheme_request_get_path(request));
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

WebKitWebView* make_page_view(CommandHandler on_message) {
  auto context = ctx::generate_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return nullptr;
  }
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, std::string(ctx::kPageScheme).c_str(), on_page_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ctx::kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(ctx::kPageScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : context->init_scripts) {
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }
  const std::string handler(ctx::kScriptMessageHandler);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                      nullptr));
}

}  // namespace qel::test
