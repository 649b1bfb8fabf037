#pragma once
// Which BeamMP launcher is meant, the folder it runs in, and the folder its Launcher.cfg
// names for server mods (which the download folder must be). Nothing is cached or written.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/neighbours.hpp"
#include "game_directory/steam_play.hpp"
#include "platform/processes.hpp"
#include "platform/result.hpp"

namespace qel::join {

// The launcher's file name on this system ("BeamMP-Launcher.exe" on Windows).
std::string launcher_file_name();
// "启动器路径已失效，请在设置中选择 <launcher file name>".
std::string launcher_gone_text();
inline constexpr std::size_t kLauncherCfgMaxBytes = 1048576;

// The launcher discovery's findings ({"launcherPath": ...} or {}); it starts child
// processes and takes seconds, so it runs only when nothing else settles the launcher.
using LauncherDiscoverer = std::function<nlohmann::json()>;

struct LauncherConfigEnv {
  ConfigEnv config;  // config.json is read afresh on every call
  platform::ProcessWalker walk = platform::walk_processes;
  // Empty until discovery exists: answers {}.
  LauncherDiscoverer discover;
  // The game's Wine prefixes (Proton, Lutris, Bottles): a running Windows launcher's path is
  // read through them, and where no launcher is found the sentence names them.
  std::function<std::vector<game_directory::WinePrefix>()> game_prefixes;
};

// Where no launcher is configured and none was found: the generic sentence, or for a game in
// Wine prefixes one that names the Windows launcher in the game's prefix beside the Linux one.
std::string launcher_not_found_text(const std::vector<game_directory::WinePrefix>& game_prefixes);

// What a program file holds, by its first bytes: a Linux (ELF) image, a Windows (MZ) image,
// or anything else (a script, an unreadable file).
enum class ProgramKind { Linux, Windows, Other };
ProgramKind program_kind(const std::filesystem::path& file);

// On Linux the BeamMP launcher, started as "BeamMP-Launcher.exe", renames itself
// "BeamMP-Launcher" and runs again from there. The launcher a path means is therefore known by
// its Linux name from the start: canonical, and for a Linux program named
// "BeamMP-Launcher.exe" (or a name whose file has moved to the other) the "BeamMP-Launcher"
// beside it, which may not exist yet. Elsewhere the canonical path. Nothing when neither exists.
std::optional<std::filesystem::path> launcher_identity(const std::filesystem::path& launcher);
// The file that starts the launcher `identity` names: itself, or before the first start of the
// Linux launcher the "BeamMP-Launcher.exe" beside it.
std::filesystem::path launcher_program(const std::filesystem::path& identity);

// The file a running launcher runs from, known by launcher_identity: its image path, or for the
// Windows launcher under Wine its Windows path read through the first of the Wine `prefixes`
// where it names a file. Nothing when that cannot be told.
std::optional<std::filesystem::path> running_launcher_file(const std::string& image_path,
                                                           const std::vector<std::filesystem::path>& prefixes);

// The launcher beside `folder`: the first of "BeamMP-Launcher.exe" and, on Linux,
// "BeamMP-Launcher" that is a regular file there (links followed); nothing otherwise.
std::optional<std::filesystem::path> launcher_beside(const std::filesystem::path& folder);
// The launcher beside the download folder `dlPath` names (normally the launcher's Resources
// folder), as text; empty when there is none.
std::string launcher_beside_download_folder(const nlohmann::json& cfg);

// Where an unset launcherPath is taken from outside the join's own steps (the BeamMP login's
// scope): the launcher beside the download folder, else what `discover` finds (run only then);
// empty when neither names one.
std::string fallback_launcher(const nlohmann::json& cfg, const LauncherDiscoverer& discover);

// The configured launcher (else `fallback`) and working directory (else the launcher's folder),
// both canonical, or one of the four sentences. A user who never chose a launcher and has
// none at the fallback is told that none was found, not that it became invalid.
Result<LauncherPaths> resolve_launcher_paths(const nlohmann::json& cfg, const std::string& fallback);

// The seven-key answer of guide_detect: installed, launcherPath, workingDirectory,
// resourcesPath, evidence, currentPath, needsChoice. Never fails.
nlohmann::json read_launcher_config(const LauncherConfigEnv& env);

// Windows path text without its "\\?\" prefix; "\\?\UNC\server\share" becomes
// "\\server\share".
std::string strip_verbatim_prefix(std::string_view windows_path);

// Launcher.cfg's text in `working_dir`: nothing when it is missing, a link, not a regular
// file, larger than 1 MiB or not UTF-8.
std::optional<std::string> read_launcher_cfg_text(const std::filesystem::path& working_dir);

}  // namespace qel::join
