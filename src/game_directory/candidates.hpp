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

// One installation's folder in use, offered when the folders of several installations compete.
struct InstallationChoice {
  std::string installation;  // as the player knows it: "本机（Linux）", "Steam Play（Proton）"...
  std::filesystem::path folder;
  bool operator==(const InstallationChoice&) const = default;
};

struct UserFolderScan {
  std::vector<UserFolderCandidate> candidates;
  std::string fingerprint;
  std::string message;
  std::optional<std::filesystem::path> selected;
  bool game_running = false;
  // Per candidate, the installation it belongs to (the one that named it, or for a folder in a
  // Wine prefix or the manual folder, where it lives).
  struct Installation {
    std::string label;    // as the player knows it; empty where the game runs nowhere under Wine
    std::string version;  // the version its ini names, read as find_mods_folders reads it
    bool operator==(const Installation&) const = default;
  };
  std::vector<Installation> installations;
  // Where trusted folders of several installations (the native game and the Windows game in
  // Wine prefixes) compete: each one's first trusted folder, in list order.
  std::vector<InstallationChoice> choices;
  // No game runs and the player's launcher lives in a Wine prefix whose game has no user folder
  // yet: nothing is selected, `message` tells the player to open that game first, and no other
  // installation's folder may stand in for it.
  bool open_game_first = false;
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
Result<path> validate_game_user_folder(const path& mods_folder,
                                       const platform::EnvLookup& env = platform::process_env());
Result<path> validate_game_user_folder(const path& mods_folder, const ProtectedFolders& rules);

// Adds the folder, raises the trust of an equal earlier candidate, or ignores it.
void push_user_folder_candidate(std::vector<UserFolderCandidate>& list, const path& folder, const std::string& label,
                                bool trusted, const ProtectedFolders& rules);

// sha256 of "v3-current-container|" and the five values joined by "|".
std::string installation_fingerprint(const std::string& user_folder, const std::string& version,
                                     const std::string& install_path, const std::string& launcher_path,
                                     const std::string& launcher_working_dir);

// Never fails. Of `cfg` only the texts launcherPath, launcherWorkingDir and offlineModsPath
// are read. Where trusted folders of several installations compete and no game runs, a
// configured folder names the player's choice; else the one with evidence of use is taken (the
// one whose Wine prefix holds the player's launcher, configured or else running; else the only
// one whose trusted folders hold a game log, else, where none does, the only one whose launcher
// left an ini); without either nothing is selected and the player is asked. A launcher in a
// prefix whose game has no trusted folder yet selects nothing unless the player's choice names
// a trusted folder (`open_game_first`).
// `installation_answer` is that choice alone (a mods folder, as the player answered which
// installation they use) for a scan in which no configured folder takes part: it decides
// between competing installations as a configured folder does, and nothing else.
UserFolderScan collect_user_folder_candidates(const GameEnvironment& env, const nlohmann::json& cfg,
                                              const platform::EnvLookup& lookup = platform::process_env(),
                                              const std::string& installation_answer = "");

}  // namespace qel::game_directory
