#pragma once
// Finding an installed BeamMP launcher where none is configured: well-known install folders,
// then desktop shortcuts, plus a launcher left in the Downloads folder. Nothing is cached:
// every call searches again. On Linux no child process is started (shortcuts are .desktop
// files read directly and there is no registry); the Windows shortcut script and the
// registry query output are pure functions below.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"

namespace qel::join {

struct LauncherDiscovery {
  std::string launcher_path;     // "" when none was found
  std::string registry_hit;      // "" when the registry step did not run or found nothing
  std::string local_installer;   // "" when there is none in Downloads
};

// {installed, launcherPath, registryHit, localInstaller, localInstallerExists}.
nlohmann::json discovery_json(const LauncherDiscovery& d);

// "BeamMP-Launcher.exe" or "BeamMP-Launcher", in any letter case.
bool named_like_launcher(std::string_view file_name);

struct DiscoveryEnv {
  platform::EnvLookup env = platform::process_env();
  // Where programs are installed for all users (stands in for ProgramFiles).
  std::filesystem::path program_files = "/opt";
  // One line into startup.log.
  std::function<void(std::string_view)> log;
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
