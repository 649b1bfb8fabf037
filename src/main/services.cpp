#include "main/services.hpp"

namespace qel {

std::shared_ptr<AppServices> AppServices::create(std::filesystem::path data_dir,
                                                 Neighbours neighbours) {
  auto app = std::make_shared<AppServices>();
  app->data_dir = data_dir;
  app->config = std::make_shared<ConfigStore>(ConfigEnv::for_data_dir(data_dir));
  app->account = std::make_shared<AccountState>(neighbours);
  app->runtime = std::make_shared<AsyncRuntime>();
  app->events = std::make_shared<ForwardingEventSink>();
  app->neighbours = std::move(neighbours);
  return app;
}

}  // namespace qel
