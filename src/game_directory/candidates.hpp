#pragma once
// The game user folders that might be in use, gathered from every source in a fixed order,
// the installation fingerprint, and the choice of the folder in use when the evidence allows.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_directory/environment.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"

namespace qel::game_directory {

using std::filesystem::path;

struct UserFolderCandidate {
  std::filesystem::path path;  // canonical
  std::string label;
  bool trusted = false;
  bool operator==(const UserFolderCandidate&) const = default;
};

struct UserFolderScan {
  std::vector<UserFolderCandidate> candidates;
  std::string fingerprint;
  std::string message;
  std::optional<std::filesystem::path> selected;
  bool game_running = false;
};

inline constexpr std::size_t kMaxCandidates = 12;

// Folders a game user folder may not be: the home and application-data folders themselves,
// and anything in or under the system and program folders except what lies below the users'
// own places among them (a removable drive under /run/media, a home under /var/home).
struct ProtectedFolders {
  std::vector<path> equal_refused;   // canonical
  std::vector<path> inside_refused;  // canonical
  std::vector<path> user_places;     // canonical
};
ProtectedFolders protected_folders(const platform::EnvLookup& env);

// The canonical user folder joined with "mods", or one of the four sentences.
Result<path> validate_game_user_folder(const path& mods_folder, const platform::EnvLookup& env = platform::process_env());
Result<path> validate_game_user_folder(const path& mods_folder, const ProtectedFolders& rules);

// Adds the folder, raises the trust of an equal earlier candidate, or ignores it.
void push_user_folder_candidate(std::vector<UserFolderCandidate>& list, const path& folder, const std::string& label,
                                bool trusted, const ProtectedFolders& rules);

// sha256 of "v3-current-container|" and the five values joined by "|".
std::string installation_fingerprint(const std::string& user_folder, const std::string& version,
                                     const std::string& install_path, const std::string& launcher_path,
                                     const std::string& launcher_working_dir);

// Never fails. Of `cfg` only the texts launcherPath, launcherWorkingDir and offlineModsPath
// are read.
UserFolderScan collect_user_folder_candidates(const GameEnvironment& env, const nlohmann::json& cfg,
                                              const platform::EnvLookup& lookup = platform::process_env());

}  // namespace qel::game_directory
