#include "main/services.hpp"

#include "join_account/account_record.hpp"
#include "main/assistant_tasks.hpp"

namespace qel {

Neighbours client_neighbours() {
  Neighbours n = Neighbours::unbuilt();
  n.beammp = std::make_shared<BeammpLoginCache>();
  n.ai = std::make_shared<AssistantTasks>();
  return n;
}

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
