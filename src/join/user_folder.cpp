#include "join/user_folder.hpp"

#include "game_directory/candidates.hpp"
#include "game_directory/paths.hpp"

namespace qel::join {

namespace fs = std::filesystem;

game_directory::UserFolderScan current_user_folder_scan(
    const nlohmann::json& cfg, const platform::EnvLookup& env, const platform::ProcessWalker& walk,
    const std::optional<game_directory::KnownFolders>& known_folders) {
  auto environment = game_directory::detect_game_environment(
      known_folders ? *known_folders : game_directory::system_known_folders(env), walk);
  if (!environment) return {};
  // No configured folder: it takes no part in what the evidence says, but where the folders of
  // several installations compete, the player's answer and their launcher do.
  const auto text = [&](const char* key) {
    auto it = cfg.is_object() ? cfg.find(key) : cfg.end();
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  nlohmann::json launcher = nlohmann::json::object();
  if (const std::string configured = text("launcherPath"); !configured.empty()) launcher["launcherPath"] = configured;
  return game_directory::collect_user_folder_candidates(*environment, launcher, env, text("offlineModsPath"));
}

std::optional<CurrentUserFolder> settled_user_folder(const game_directory::UserFolderScan& scan) {
  if (!scan.selected) return std::nullopt;
  std::string label = "本次游戏运行证据";
  for (const auto& candidate : scan.candidates) {
    if (game_directory::paths_equal(candidate.path, *scan.selected)) {
      label = candidate.label;
      break;
    }
  }
  return CurrentUserFolder{*scan.selected / "mods", label};
}

game_directory::DetectedFolders detected_folders(const nlohmann::json& cfg, const platform::EnvLookup& env,
                                                 const platform::ProcessWalker& walk,
                                                 const std::optional<game_directory::KnownFolders>& known_folders) {
  game_directory::DetectedFolders detected;
  detected.scan = current_user_folder_scan(cfg, env, walk, known_folders);
  if (auto current = settled_user_folder(detected.scan))
    detected.current = game_directory::CurrentModsFolder{current->mods_folder, current->source_label};
  return detected;
}

std::optional<CurrentUserFolder> current_game_user_folder(
    const platform::EnvLookup& env, const platform::ProcessWalker& walk,
    const std::optional<game_directory::KnownFolders>& known_folders) {
  return settled_user_folder(current_user_folder_scan(nlohmann::json::object(), env, walk, known_folders));
}

Result<fs::path> resolve_game_user_folder(const nlohmann::json& cfg, const platform::EnvLookup& env,
                                          const platform::ProcessWalker& walk,
                                          const std::optional<game_directory::KnownFolders>& known_folders) {
  if (cfg.is_object()) {
    auto it = cfg.find("offlineModsPath");
    if (it != cfg.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return game_directory::validate_game_user_folder(fs::u8path(it->get<std::string>()), env);
  }
  auto current = current_game_user_folder(env, walk, known_folders);
  if (!current) return fail(std::string(kNoUserFolderText));
  return game_directory::validate_game_user_folder(current->mods_folder, env);
}

}  // namespace qel::join
