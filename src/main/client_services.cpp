// Where the client puts its services together: the only place that knows both the shared
// services and how the join is wired onto them.
#include "main/services.hpp"

#include "ai_local/local_authorization.hpp"
#include "downloads/sessions.hpp"
#include "game_directory/probe_service.hpp"
#include "join/join_cancel_hook.hpp"
#include "join/join_state.hpp"
#include "join/join_service.hpp"
#include "join_account/account_record.hpp"
#include "main/assistant_state.hpp"
#include "main/join_wiring.hpp"

namespace qel {

namespace {

// The downloads of this process, found when a switch happens: the table is registered after
// the services are made (and not at all where no download runs).
class RunningDownloads final : public DownloadService {
 public:
  explicit RunningDownloads(const StateSlots& slots) : slots_(slots) {}
  void cancel_account_downloads() override {
    if (auto sessions = slots_.get<DlSessions>()) sessions->cancel_all();
  }

 private:
  const StateSlots& slots_;
};

}  // namespace

Neighbours client_neighbours() {
  Neighbours n = Neighbours::unbuilt();
  n.join = join::make_join_service();
  n.beammp = std::make_shared<BeammpLoginCache>();
  n.ai = std::make_shared<AssistantState>();
  n.ai_local = std::make_shared<LocalAccess>(local_operation_context());
  return n;
}

std::shared_ptr<AppServices> AppServices::create(std::filesystem::path data_dir, Neighbours neighbours) {
  auto app = std::make_shared<AppServices>();
  app->data_dir = data_dir;
  app->config = std::make_shared<ConfigStore>(ConfigEnv::for_data_dir(data_dir));
  // This process's directory probes, unless the caller brought its own.
  if (!neighbours.game_directory) {
    auto probes = std::make_shared<game_directory::DirectoryProbes>(data_dir);
    app->state.put(probes);
    neighbours.game_directory = probes;
  }
  // Cancels reach a running join preparation (the join state is bound below).
  if (!neighbours.downloads) neighbours.downloads = std::make_shared<RunningDownloads>(app->state);
  auto join_cancel = std::make_shared<join::JoinCancelHook>(neighbours.game_directory);
  neighbours.game_directory = join_cancel;
  app->account = std::make_shared<AccountState>(neighbours);
  app->runtime = AsyncRuntime::create();
  app->events = std::make_shared<ForwardingEventSink>();
  app->neighbours = std::move(neighbours);
  join_cancel->bind(make_client_joins(app));
  return app;
}

}  // namespace qel
