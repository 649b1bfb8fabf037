#pragma once
// The one test for "this address is the community site's own secure web host":
// https, exactly the site host (after URL normalisation), default port, no user info.
// Pure: safe from any thread and from inside redirect decisions.
#include <string_view>

namespace qel {

bool is_trusted_site_url(std::string_view url);

}  // namespace qel
