#pragma once
// Development builds pointed at the local fake site: the native side reaches it through
// QEL_DEV_SITE_CONNECT; the pages' own requests to the site (the network test's latency
// probe, avatars) go through the fake site's page tunnel (QEL_DEV_PAGE_PROXY, host:port) and
// trust its certificate (QEL_DEV_SITE_CERT, a PEM file) for the site host only. Release
// builds ignore both.
#include <webkit2/webkit2.h>

#include "platform/env.hpp"

namespace qel::shell {

// True when the pages of `web` were routed to the fake site.
bool route_pages_to_dev_site(WebKitWebContext* web, const platform::EnvLookup& env = platform::process_env());

}  // namespace qel::shell
