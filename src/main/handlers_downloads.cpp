// Page commands of the downloads area: dl_file, dl_cancel and the local mod files.
#include <memory>

#include "downloads/engine.hpp"
#include "downloads/local_mods.hpp"
#include "downloads/sessions.hpp"
#include "main/dispatcher.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

std::string config_text(const nlohmann::json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void register_download_handlers(CommandRegistry& registry) {
  (void)registry.add("dl_file", [](CommandCall call) {
    auto sessions = call.app.state.get<DlSessions>();
    if (!sessions) {
      std::move(call.resolver).reject(std::string(kUnavailableText));
      return;
    }
    DlFileArgs args{call.args.text("url"), call.args.opt_text("dir"), call.args.text("name"),
                    call.args.opt_text("expectSha256")};
    auto config = call.app.config;
    auto events = call.app.events;
    // Known to dl_cancel from the moment of the call, also while it waits for a thread.
    std::shared_ptr<std::uint64_t> announced;
    if (auto file_name = download_file_name(args.name)) {
      announced = std::shared_ptr<std::uint64_t>(new std::uint64_t(sessions->announce(args.url + "|" + *file_name)),
                                                 [sessions](std::uint64_t* ticket) {
                                                   sessions->withdraw(*ticket);
                                                   delete ticket;
                                                 });
    }
    settle_on_blocking(call, [sessions, config, events, announced, args = std::move(args)]() -> Result<nlohmann::json> {
      DownloadEnv env;
      env.events = events.get();
      env.auth_token = [config]() -> std::string {
        if (!config) return {};
        auto locked = config->lock();
        return config_text(locked.value(), "authToken");
      };
      if (!args.dir || args.dir->empty()) env.downloads_dir = platform::downloads_dir();
      return dl_file(args, *sessions, env);
    });
  });

  (void)registry.add("dl_cancel", [](CommandCall call) {
    auto sessions = call.app.state.get<DlSessions>();
    if (!sessions) {
      std::move(call.resolver).resolve(nlohmann::json{{"cancelled", 0}});
      return;
    }
    std::move(call.resolver).resolve(dl_cancel(*sessions, call.args.text("url"), call.args.text("name")));
  });

  (void)registry.add("list_local_mods", [](CommandCall call) {
    std::string dl_path;
    if (call.app.config) {
      auto locked = call.app.config->lock();
      dl_path = config_text(locked.value(), "dlPath");
    }
    std::move(call.resolver).resolve(list_local_mods(dl_path));
  });

  (void)registry.add("hash_files", [](CommandCall call) {
    std::vector<std::string> paths = call.args.texts("paths");
    settle_on_blocking(call, [paths = std::move(paths)]() { return hash_files(paths); });
  });

  (void)registry.add("delete_files", [](CommandCall call) {
    std::vector<std::string> paths = call.args.texts("paths");
    std::string folder;
    if (call.app.config) folder = config_text(call.app.config->reload(), "dlPath");
    if (folder.empty()) {
      if (auto downloads = platform::downloads_dir()) folder = utf8_text(*downloads);
    }
    const std::size_t deleted = delete_files(folder, paths, platform::profile_dir());
    std::move(call.resolver).resolve(nlohmann::json{{"deleted", deleted}});
  });
}

}  // namespace qel
