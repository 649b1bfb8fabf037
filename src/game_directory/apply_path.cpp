#include "game_directory/apply_path.hpp"

#include <filesystem>
#include <system_error>

namespace qel::game_directory {

using nlohmann::json;

namespace {

std::string text_or_empty(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<json> guide_apply_path(const std::string& path, const std::string& expected_current, ConfigStore& store,
                              const Neighbours& neighbours, const ApplyPathEnv& env) {
  // A download started after this look is not refused.
  if (env.download_running && env.download_running()) return Error{kDownloadRunningText};

  if (!env.read_launcher_config) return Error{kDetectionChangedText};
  auto launcher = env.read_launcher_config();
  if (!launcher) return launcher.take_error();
  const std::string reported = text_or_empty(*launcher, "resourcesPath");
  if (!launcher->is_object() || reported.empty() || reported != path) return Error{kDetectionChangedText};

  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::u8path(path), ec)) return Error{kTargetMissingText};

  // Held from the comparison to the replacement, so set_config and other writers wait and
  // the comparison and the save see the same configuration.
  auto locked = store.lock();
  if (text_or_empty(locked.value(), "dlPath") != expected_current) return Error{kCurrentChangedText};

  json copy = locked.value();
  copy["dlPath"] = path;
  if (auto saved = save_config(locked.env(), copy); !saved) return saved.take_error();

  // What depended on the old folder goes, in this order, before the proof.
  if (neighbours.ai_local) neighbours.ai_local->revoke_local_authorization();
  if (neighbours.game_directory) neighbours.game_directory->cancel_own_directory_probe();
  if (neighbours.beammp) neighbours.beammp->clear_beammp_auth_cache();

  const json reread = load_config(locked.env());
  auto it = reread.find("dlPath");
  if (it == reread.end() || !it->is_string() || it->get<std::string>() != path) return Error{kConfigNotWrittenText};

  locked.replace(copy);
  return config_for_page(copy);
}

}  // namespace qel::game_directory
