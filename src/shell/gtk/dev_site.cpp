/*
 * Gives a WebKit context a certificate exception for one host and a custom proxy, provided both
 * environment variables are set and the certificate loads.
 */
#include "shell/gtk/dev_site.hpp"

#include <string>

#include "qel/build_config.hpp"

namespace qel::shell {

bool route_pages_to_dev_site(WebKitWebContext* web, const platform::EnvLookup& env) {
  // The function is no template, so the branch not taken must still compile in every build.
  if constexpr (!build::kDevSite) {
    return false;
  } else {
    const auto tunnel = env("QEL_DEV_PAGE_PROXY");
    const auto cert_file = env("QEL_DEV_SITE_CERT");
    if (!tunnel || tunnel->empty() || !cert_file || cert_file->empty()) return false;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file->c_str(), nullptr);
    // Nothing in the context has changed up to here, so false leaves it as it was.
    if (!cert) return false;
    webkit_web_context_allow_tls_certificate_for_host(web, cert, build::kSiteHost);
    g_object_unref(cert);
    const std::string proxy = "http://" + *tunnel;
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(web),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    return true;
  }
}

}  // namespace qel::shell
