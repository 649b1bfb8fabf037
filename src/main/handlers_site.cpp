// Page commands that reach the community site and the network: api_request, speed_test and
// net_stats.
#include "core/api_proxy.hpp"
#include "core/log.hpp"
#include "downloads/net_stats.hpp"
#include "downloads/speed_test.hpp"
#include "main/dispatcher.hpp"

namespace qel {

void register_site_handlers(CommandRegistry& registry) {
  (void)registry.add("api_request", [](CommandCall call) {
    auto& app = call.app;
    auto events = app.events ? app.events : std::make_shared<NullEventSink>();
    ApiProxy proxy{*app.config, *app.account, *events};
    std::move(call.resolver)
        .settle(api_request(proxy, call.args.text("method"), call.args.text("apiPath"),
                            call.args.opt_json("body")));
  });
  (void)registry.add("speed_test", [](CommandCall call) {
    auto client = speed_http_client();
    if (!client) {
      std::move(call.resolver).reject(client.error());
      return;
    }
    std::move(call.resolver)
        .settle(speed_test(*client.value(), call.args.text("url"), call.args.uint("bytes"),
                           [](const std::string& line) { write_log_line("download.log", line); }));
  });
  (void)registry.add("net_stats", [](CommandCall call) {
    // The process-wide previous sample lives in the services' state slots.
    auto state = call.app.state.get_or_create<NetStatsState>();
    std::move(call.resolver).resolve(net_stats(*state));
  });
}

}  // namespace qel
