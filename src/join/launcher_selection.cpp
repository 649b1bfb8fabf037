#include "join/launcher_selection.hpp"

#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::join {

using json = nlohmann::json;

Result<json> select_launcher(const std::optional<std::filesystem::path>& chosen, ConfigStore& store,
                             const Neighbours& neighbours, EventSink& events) {
  if (!chosen) return json(nullptr);
  const std::string text = utf8_text(*chosen);
  // A path that cannot be stored as text is refused like any other unusable choice.
  if (text.empty() || !chosen->is_absolute() || !is_valid_utf8(text)) return Error{"启动器路径无效"};

  json copy;
  {
    auto locked = store.lock();
    copy = locked.value();
    copy["launcherPath"] = text;
    if (!chosen->has_parent_path()) return Error{"启动器目录无效"};
    copy["launcherWorkingDir"] = utf8_text(chosen->parent_path());
    copy["launcherWorkingDirConfirmed"] = false;
    // Only the check's verdict counts; the configuration keeps the texts as chosen.
    if (neighbours.join) {
      auto paths = neighbours.join->resolve_launcher_paths(copy, std::string());
      if (!paths) return paths.take_error();
    }
    if (auto saved = save_config(store.env(), copy); !saved) return saved.take_error();
    locked.replace(copy);
  }

  if (neighbours.ai_local) neighbours.ai_local->revoke_local_authorization();
  if (neighbours.game_directory) neighbours.game_directory->cancel_own_directory_probe();
  if (neighbours.beammp) neighbours.beammp->clear_beammp_auth_cache();
  events.emit(event::kInstallationChanged, json::object());
  return config_for_page(copy);
}

}  // namespace qel::join
