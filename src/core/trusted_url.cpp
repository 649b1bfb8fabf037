#include "core/trusted_url.hpp"

#include "core/url.hpp"
#include "qel/build_config.hpp"

namespace qel {

bool is_trusted_site_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme != "https") return false;
  if (!url->host || *url->host != build::kSiteHost) return false;
  // The parser drops 443, so any port left is another one.
  if (url->port && *url->port != 443) return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  return true;
}

}  // namespace qel
