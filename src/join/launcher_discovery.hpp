#pragma once
// Finding an installed BeamMP launcher where none is configured: well-known install folders,
// then desktop shortcuts, plus a launcher left in the Downloads folder. Nothing is cached:
// every call searches again. On Linux no child process is started (shortcuts are .desktop
// files read directly and there is no registry), and after the Linux launcher the Windows one
// is looked for in the game's Wine prefixes. On Windows the targets of ".lnk" shortcuts
// come from one PowerShell run and the Uninstall keys are searched with `cmd /C reg query`;
// the command lines they run and the answers they give are pure functions below.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/host.hpp"

namespace qel::join {

struct LauncherDiscovery {
  std::string launcher_path;    // "" when none was found
  std::string registry_hit;     // "" when the registry step did not run or found nothing
  std::string local_installer;  // "" when there is none in Downloads (the profile's or the known folder)
};

// {installed, launcherPath, registryHit, localInstaller, localInstallerExists}.
nlohmann::json discovery_json(const LauncherDiscovery& d);

// "BeamMP-Launcher.exe" or "BeamMP-Launcher", in any letter case.
bool named_like_launcher(std::string_view file_name);

// A program's standard output, run in a folder; nothing when it cannot be started.
using RunForOutput =
    std::function<std::optional<std::string>(const std::vector<std::string>& argv, const std::filesystem::path& dir)>;
std::optional<std::string> run_for_output(const std::vector<std::string>& argv, const std::filesystem::path& dir);

struct DiscoveryEnv {
  platform::EnvLookup env = platform::process_env();
  // Where programs are installed for all users: %ProgramFiles% on Windows, /opt elsewhere.
  std::filesystem::path program_files = default_program_files();
  // One line into startup.log.
  std::function<void(std::string_view)> log;
  // The Windows steps (shortcuts through PowerShell, then the registry) instead of the Linux
  // desktop entries; their programs come from the system folder (no folder: both find nothing).
  bool windows = platform::kOnWindows;
  std::optional<std::filesystem::path> system_folder = platform::kOnWindows ? system_programs_folder() : std::nullopt;
  RunForOutput run = run_for_output;

  static std::filesystem::path default_program_files();
  static std::optional<std::filesystem::path> system_programs_folder();
};

// Never fails: every step that cannot look finds nothing.
LauncherDiscovery discover_launcher(const DiscoveryEnv& env);

// The program a .desktop entry starts: the first word of Exec= in [Desktop Entry], with
// the entry's double-quote rules; nothing when absent or not an absolute path.
std::optional<std::string> desktop_entry_program(std::string_view text);

// The timing line written after each discovery.
std::string discovery_log_line(const LauncherDiscovery& d, long long total_ms, long long paths_ms,
                               long long shortcuts_ms, long long registry_ms);

// --- Windows build: the shortcut script and the registry answer ----------------------

// A PowerShell single-quoted literal: every ' and every typographic single quote
// (U+2018..U+201B, which PowerShell also takes as quotes) doubled.
std::string powershell_literal(std::string_view text);
// The script that prints each shortcut's target, one a line.
std::string shortcut_target_script(const std::vector<std::string>& shortcut_paths);
// The command line passed to `cmd /C` for one key and flag.
std::string registry_query_command(std::string_view key, std::string_view flag);
// What runs them, by full path in the system folder (never a search of the current folder or
// PATH): powershell -NoProfile -NonInteractive -Command <script>, and cmd /C <command>, which
// runs in the system folder so that its `chcp` and `reg` are the system's own.
std::vector<std::string> shortcut_query_argv(const std::filesystem::path& system_folder,
                                             const std::vector<std::string>& shortcut_paths);
std::vector<std::string> registry_query_argv(const std::filesystem::path& system_folder, std::string_view key,
                                             std::string_view flag);
// The folders searched for shortcuts, each only when its variable is set and valid Unicode:
// %USERPROFILE%\Desktop, %PUBLIC%\Desktop, and the Start menu's Programs under %APPDATA% and
// %ProgramData%.
std::vector<std::string> windows_shortcut_folders(const platform::EnvLookup& env);
// A ".lnk" name (any letter case) whose name without it holds "bmp" or "beammp".
bool is_launcher_shortcut_name(std::string_view file_name);

inline constexpr const char* kUninstallKeys[] = {
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
inline constexpr const char* kRegistryFlags[] = {"/k", "/d"};

using IsRegularFile = std::function<bool(const std::string& path)>;

// The first line of shortcut targets that is a regular file named like the launcher.
std::string launcher_from_shortcut_targets(std::string_view output, const IsRegularFile& is_file);

struct RegistryAnswer {
  bool mentions_beammp = false;  // querying stops at the first output that does
  std::string registry_hit;
  std::string launcher_path;
};
// Reads one `reg query` output: the first line mentioning BeamMP and the first value line
// (DisplayIcon, InstallLocation, UninstallString) naming the launcher or its folder.
RegistryAnswer read_registry_output(std::string_view output, const IsRegularFile& is_file);

}  // namespace qel::join
