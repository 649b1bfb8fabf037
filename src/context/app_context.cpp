#include "context/app_context.hpp"

#include "context/page_api.hpp"
#include "platform/host.hpp"
#include "qel/build_config.hpp"

namespace qel::context {

bool Capability::allows(std::string_view window_label, std::string_view page_url) const {
  if (window_label != window) return false;
  // The origin must be followed by the path (or nothing): "qel://app.evil/" is another origin.
  if (page_url.substr(0, page_origin.size()) != page_origin) return false;
  const std::string_view rest = page_url.substr(page_origin.size());
  return rest.empty() || rest.front() == '/';
}

bool Capability::may_load(std::string_view address) const {
  return allows(window, address) || address == "about:blank" || address == "about:srcdoc";
}

ProductInfo product_info() {
  return ProductInfo{build::kProductName, build::kVersion, "com.qel.download-station", "qel-download-station",
                     build::kVersion};
}

Result<AppContext> generate_context(const PageTable& pages) {
  if (!pages.find("/index.html")) return fail("内置页面缺少 index.html");
  AppContext ctx;
  ctx.product = product_info();
  ctx.content_security_policy = pages.base_policy;
  // The desktop window's own channel: WebKit's message handlers, or WebView2's on Windows.
  ctx.init_scripts.push_back(
      page_api_script(platform::kOnWindows ? PageTransport::WebView2Messages : PageTransport::WebKitMessages));
  ctx.default_icon_key = "/assets/icon.ico";
  ctx.pages = &pages;
  return ctx;
}

}  // namespace qel::context
