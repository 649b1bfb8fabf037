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
    auto events = call.app.events ? call.app.events : std::make_shared<NullEventSink>();
    settle_on_blocking(call, [config = call.app.config, account = call.app.account, events,
                              method = call.args.text("method"), path = call.args.text("apiPath"),
                              body = call.args.opt_json("body"), since = call.args.opt_text("unchangedSince")] {
      ApiProxy proxy{*config, *account, *events};
      return api_request(proxy, method, path, body, since);
    });
  });
  (void)registry.add("speed_test", [](CommandCall call) {
    settle_on_blocking(call,
                       [url = call.args.text("url"), bytes = call.args.uint("bytes")]() -> Result<nlohmann::json> {
                         auto client = speed_http_client();
                         if (!client) return client.take_error();
                         return speed_test(*client.value(), url, bytes,
                                           [](const std::string& line) { write_log_line("download.log", line); });
                       });
  });
  (void)registry.add("net_stats", [](CommandCall call) {
    // The process-wide previous sample lives in the services' state slots.
    auto state = call.app.state.get_or_create<NetStatsState>();
    std::move(call.resolver).resolve(net_stats(*state));
  });
}

}  // namespace qel
