// The core's own page commands: get_config, set_config and the pages' start-up marks.
#include "core/log.hpp"
#include "main/dispatcher.hpp"

namespace qel {

void register_core_handlers(CommandRegistry& registry) {
  (void)registry.add("get_config",
                     [](CommandCall call) { std::move(call.resolver).resolve(get_config(*call.app.config)); });
  (void)registry.add("set_config", [](CommandCall call) {
    auto& app = call.app;
    auto events = app.events ? app.events : std::make_shared<NullEventSink>();
    std::move(call.resolver)
        .settle(set_config(*app.config, *app.account, app.neighbours, *events, call.args.text("key"),
                           call.args.json("value")));
  });
  (void)registry.add("log_startup", [](CommandCall call) {
    write_log_line("startup.log", "renderer: " + call.args.text("msg"));
    std::move(call.resolver).resolve(nullptr);
  });
}

}  // namespace qel
