/*
 * Searches the machine for an installed launcher and for an installer left in Downloads, and
 * reports both with timings. discover_launcher tries the install folders first, then shortcuts
 * (.lnk files on Windows, desktop entries and Wine prefixes elsewhere), then the Windows uninstall
 * registry, and a later stage runs only while no launcher has been found. The other functions
 * build the command lines for the child processes and parse what these print. A launcher path is
 * reported only after a check that a regular file is there. Access to the environment, child
 * processes and the log goes through DiscoveryEnv.
 */
#include "join/launcher_discovery.hpp"

#include <chrono>
#include <system_error>

#include "game_directory/steam_play.hpp"
#include "platform/capped_read.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "platform/windows_commands.hpp"
#include "platform/utf8_path.hpp"
#include "core/ascii.hpp"

namespace qel::join {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kDesktopEntryMaxBytes = 65536;
// Linux first: the launcher is installed there without the Windows extension.
constexpr const char* kLauncherNames[] = {"BeamMP-Launcher", "BeamMP-Launcher.exe"};
// Inside a Wine prefix only the Windows program is looked for, so the plain Linux name is left out
// there.
constexpr const char* kLauncherExeName = "BeamMP-Launcher.exe";

// Where the Windows launcher is installed inside a Wine prefix, in the order Windows is searched.
std::vector<fs::path> wine_install_folders(const game_directory::WinePrefix& prefix) {
  // Two levels up from the local folder is the user's own: .../users/steamuser/AppData/Local gives
  // .../users/steamuser, from which the Roaming folder is reached.
  const fs::path user = prefix.local_app_data.parent_path().parent_path();
  return {prefix.local_app_data / "Programs" / "BeamMP-Launcher", prefix.local_app_data / "BeamMP-Launcher",
          prefix.prefix / "drive_c" / "Program Files" / "BeamMP-Launcher",
          user / "AppData" / "Roaming" / "BeamMP-Launcher"};
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size(), so "a\n" gives "a" and an empty line, and empty text gives one
  // empty line. Carriage returns stay in the lines; callers trim them and skip what they cannot
  // use.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Follows links, and counts an error such as a denied folder as no file instead of throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Both words are needed, since "beammp" does not contain "bmp". The match is deliberately loose:
// it only preselects shortcuts, whose targets are checked by name and on disk afterwards.
bool shortcut_name_matches(std::string_view stem) {
  const std::string lower = ascii_lower_case(stem);
  return lower.find("bmp") != std::string::npos || lower.find("beammp") != std::string::npos;
}

// A shortcut of the given extension whose name without it names BeamMP.
bool is_shortcut_name(std::string_view n, std::string_view extension) {
  const auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // a name that starts with its only dot
  // Only the file's side is lowered, so the extension must be passed in lower case and without its
  // dot.
  return ascii_lower_case(n.substr(dot + 1)) == extension && shortcut_name_matches(n.substr(0, dot));
}

bool is_desktop_entry_name(const fs::path& name) { return is_shortcut_name(utf8_text(name), "desktop"); }

// Matching shortcuts of `folder` and of its direct subfolders, in listing order.
void collect_shortcuts(const fs::path& folder, std::vector<fs::path>& out, bool descend,
                       const std::function<bool(const fs::path&)>& matches = is_desktop_entry_name) {
  // A missing or unreadable folder adds nothing, and an error midway ends this folder but keeps
  // the shortcuts already collected.
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    // Linked folders are not entered; a linked entry file is refused when it is read.
    if (!entry.is_symlink(kind_ec) && entry.is_directory(kind_ec)) {
      // Passing false for descend stops the search one level down, which also bounds the
      // recursion.
      if (descend) collect_shortcuts(entry.path(), out, false, matches);
      continue;
    }
    if (matches(entry.path().filename())) out.push_back(entry.path());
  }
}

// JSON quoting keeps quotes and line breaks in a path from breaking up the log line. The replace
// handler substitutes invalid UTF-8, where the default would throw.
std::string log_quoted(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Works on text because std::filesystem treats a backslash as an ordinary character outside
// Windows. "C:\BeamMP" and "C:\BeamMP\" both give "C:\BeamMP\BeamMP-Launcher.exe".
std::string windows_join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out + std::string(name);
}

// A path that ends in a separator gives an empty name, which named_like_launcher refuses.
std::string windows_file_name(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

// Both flags are derived from the paths, so they cannot disagree with them.
json discovery_json(const LauncherDiscovery& d) {
  return json{{"installed", !d.launcher_path.empty()},
              {"launcherPath", d.launcher_path},
              {"registryHit", d.registry_hit},
              {"localInstaller", d.local_installer},
              {"localInstallerExists", !d.local_installer.empty()}};
}

bool named_like_launcher(std::string_view file_name) {
  const std::string lower = ascii_lower_case(file_name);
  return lower == "beammp-launcher.exe" || lower == "beammp-launcher";
}

// The first Exec line of the main group decides: if it is unusable the result is nothing, and no
// later line is tried. For example, Exec="/opt/Beam MP/BeamMP-Launcher" %U gives /opt/Beam
// MP/BeamMP-Launcher.
std::optional<std::string> desktop_entry_program(std::string_view text) {
  bool in_entry = false;
  for (const std::string& raw : lines_of(text)) {
    const std::string line = trim_ascii_space(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Assigned at each group header, so a following group such as a desktop action switches it
      // off again and its Exec is ignored.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    // The whole key is compared, so TryExec does not match, while spaces around the equals sign
    // are allowed.
    if (eq == std::string::npos || trim_ascii_space(std::string_view(line).substr(0, eq)) != "Exec") continue;
    const std::string value = trim_ascii_space(std::string_view(line).substr(eq + 1));
    std::string program;
    if (!value.empty() && value[0] == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash makes the next character literal, so \" does not end the quoted program. As
        // the last character it has nothing to escape and is kept as it is.
        if (c == '\\' && i + 1 < value.size()) {
          program += value[++i];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          program += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // Without quotes the program ends at the first space or tab, which drops arguments and field
      // codes such as %U.
      program = value.substr(0, value.find_first_of(" \t"));
    }
    // Only an absolute path is accepted; a bare command name would need a search through PATH.
    if (program.empty() || program[0] != '/') return std::nullopt;
    return program;
  }
  return std::nullopt;
}

std::string discovery_log_line(const LauncherDiscovery& d, long long total_ms, long long paths_ms,
                               long long shortcuts_ms, long long registry_ms) {
  return "detect_beammp: registry_hit=" + log_quoted(d.registry_hit) + " launcher=" + log_quoted(d.launcher_path) +
         " localInstaller=" + log_quoted(d.local_installer) + " elapsed=" + std::to_string(total_ms) +
         "ms (paths=" + std::to_string(paths_ms) + "ms shortcuts=" + std::to_string(shortcuts_ms) +
         "ms registry=" + std::to_string(registry_ms) + "ms)";
}

LauncherDiscovery discover_launcher(const DiscoveryEnv& env) {
  using clock = std::chrono::steady_clock;
  // A steady clock, so a change of the system time cannot distort the measured stages.
  const auto started = clock::now();
  const auto ms_since_start = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count());
  };
  LauncherDiscovery found;

  // Install folders; a folder that cannot be determined gives no candidate at all (never a
  // path relative to the current folder).
  std::vector<fs::path> install_folders;
  if (auto local = platform::local_app_data_dir(env.env)) {
    install_folders.push_back(*local / "Programs" / "BeamMP-Launcher");
    install_folders.push_back(*local / "BeamMP-Launcher");
  }
  if (!env.program_files.empty()) install_folders.push_back(env.program_files / "BeamMP-Launcher");
  if (auto roaming = platform::roaming_app_data_dir(env.env)) install_folders.push_back(*roaming / "BeamMP-Launcher");
  // The order of the folders is the order of preference. The first hit fills launcher_path, and
  // the empty test then spares the remaining file checks.
  for (const auto& folder : install_folders) {
    for (const char* name : kLauncherNames)
      if (found.launcher_path.empty() && is_regular(folder / name)) found.launcher_path = utf8_text(folder / name);
  }

  // The installer left in Downloads: the profile's own "Downloads" and the Downloads known
  // folder, which differ once a user has moved Downloads elsewhere.
  std::vector<fs::path> downloads;
  if (auto profile = platform::profile_dir(env.env)) downloads.push_back(*profile / "Downloads");
  if (auto known = platform::downloads_dir(env.env)) downloads.push_back(*known);
  // Runs even when a launcher was found, because the installer is reported separately and never
  // stands in for an installed launcher. Should both folders be the same one, the second pass
  // merely repeats the first.
  for (const auto& folder : downloads) {
    for (const char* name : kLauncherNames)
      if (found.local_installer.empty() && is_regular(folder / name)) found.local_installer = utf8_text(folder / name);
  }
  const long long paths_ms = ms_since_start();

  const IsRegularFile is_file = [](const std::string& p) { return is_regular(fs::u8path(p)); };
  // The branch follows env.windows, not the platform the program was built for. The other branch
  // also requires an empty launcher_path, so a launcher found in an install folder skips both.
  if (found.launcher_path.empty() && env.windows) {
    std::vector<fs::path> shortcuts;
    for (const auto& folder : windows_shortcut_folders(env.env))
      collect_shortcuts(fs::u8path(folder), shortcuts, true,
                        [](const fs::path& name) { return is_launcher_shortcut_name(utf8_text(name)); });
    // One child process resolves all the shortcuts together. Without a system folder or a runner
    // this step is skipped and the registry stage is too.
    if (!shortcuts.empty() && env.system_folder && env.run) {
      std::vector<std::string> paths;
      for (const auto& s : shortcuts) paths.push_back(utf8_text(s));
      if (auto out = env.run(shortcut_query_argv(*env.system_folder, paths), *env.system_folder))
        found.launcher_path = launcher_from_shortcut_targets(lossy_utf8(*out), is_file);
    }
  } else if (found.launcher_path.empty()) {
    std::vector<fs::path> folders;
    if (auto desktop = platform::desktop_dir(env.env)) folders.push_back(*desktop);
    if (auto local = platform::local_app_data_dir(env.env)) folders.push_back(*local / "applications");
    // An unset and an empty variable both take the default folders.
    std::string data_dirs = env.env("XDG_DATA_DIRS").value_or("");
    if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
    // The bound includes the end of the text so that the last entry is handled; start then moves
    // past the end and the loop stops. Empty and relative entries are passed over.
    for (std::size_t start = 0; start <= data_dirs.size();) {
      auto colon = data_dirs.find(':', start);
      if (colon == std::string::npos) colon = data_dirs.size();
      const std::string dir = data_dirs.substr(start, colon - start);
      if (!dir.empty() && dir[0] == '/') folders.push_back(fs::u8path(dir) / "applications");
      start = colon + 1;
    }
    std::vector<fs::path> shortcuts;
    for (const auto& folder : folders) collect_shortcuts(folder, shortcuts, true);
    for (const auto& shortcut : shortcuts) {
      auto text = platform::read_capped_file(shortcut, kDesktopEntryMaxBytes);
      auto program = text ? desktop_entry_program(*text) : std::nullopt;
      // An entry that starts something else, such as a wrapper script, is skipped and the next one
      // is tried.
      if (!program || !is_regular(*program) || !named_like_launcher(utf8_text(fs::u8path(*program).filename())))
        continue;
      found.launcher_path = *program;
      break;
    }
    // The Windows launcher, which BeamMP's installer puts into the Wine prefix the game runs in
    // (Proton, Lutris, Bottles), in the install folders of that prefix's user; also before that
    // game's first start, when the prefix holds no game folder yet.
    for (const auto& prefix : game_directory::all_game_wine_prefixes(env.env)) {
      for (const auto& folder : wine_install_folders(prefix)) {
        // A launcher found through a desktop entry is kept, as the empty test stops the prefixes
        // from replacing it.
        if (found.launcher_path.empty() && is_regular(folder / kLauncherExeName))
          found.launcher_path = utf8_text(folder / kLauncherExeName);
      }
    }
  }
  const long long after_shortcuts = ms_since_start();
  const long long shortcuts_ms = std::max(0LL, after_shortcuts - paths_ms);
  // The registry only on Windows, and only until one output names BeamMP.
  if (found.launcher_path.empty() && env.windows && env.system_folder && env.run) {
    // A break leaves only the inner loop, so this flag also ends the rounds for the remaining
    // registry flags.
    bool answered = false;
    for (const char* flag : kRegistryFlags) {
      for (const char* key : kUninstallKeys) {
        if (answered) break;
        auto out = env.run(registry_query_argv(*env.system_folder, key, flag), *env.system_folder);
        if (!out) continue;
        const RegistryAnswer answer = read_registry_output(lossy_utf8(*out), is_file);
        // An output that mentions BeamMP ends the search even when no launcher path could be read
        // from it; the hit is still reported.
        if (!answer.mentions_beammp) continue;
        answered = true;
        found.registry_hit = answer.registry_hit;
        found.launcher_path = answer.launcher_path;
      }
    }
  }
  const long long total_ms = ms_since_start();
  // The three stages share their boundaries, so their times add up to the total: 40 ms at the
  // first mark, 100 at the second and 130 at the end give 40, 60 and 30.
  const long long registry_ms = std::max(0LL, total_ms - after_shortcuts);
  if (env.log) env.log(discovery_log_line(found, total_ms, paths_ms, shortcuts_ms, registry_ms));
  return found;
}

// PowerShell expands neither $ nor backticks inside single quotes. A quote within the text has to
// be escaped, or it would end the literal early.
std::string powershell_literal(std::string_view text) { return "'" + platform::powershell_escape_quotes(text) + "'"; }

// The output encoding is set before anything is printed, so that non-ASCII targets arrive as UTF-8
// without a byte-order mark. CreateShortcut loads an existing .lnk file, and as Save is not called
// nothing is written. Each target comes out on a line of its own, which
// launcher_from_shortcut_targets relies on.
std::string shortcut_target_script(const std::vector<std::string>& shortcut_paths) {
  std::string list;
  for (const auto& p : shortcut_paths) {
    if (!list.empty()) list += ",";
    list += powershell_literal(p);
  }
  return "$OutputEncoding=[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);"
         "$sh=New-Object -ComObject WScript.Shell;@(" +
         list + ")|ForEach-Object{$sh.CreateShortcut($_).TargetPath}";
}

// Code page 65001 is UTF-8, and its message goes to nul to keep it out of the parsed output. The
// key and the flag are inserted as they are, so a key with spaces must bring its own quotes.
std::string registry_query_command(std::string_view key, std::string_view flag) {
  return "chcp 65001 >nul && reg query " + std::string(key) + " /s /f BeamMP " + std::string(flag);
}

std::vector<std::string> shortcut_query_argv(const fs::path& system_folder,
                                             const std::vector<std::string>& shortcut_paths) {
  // Without the user's profile script, nothing extra is printed among the targets and no start-up
  // work is waited for.
  return {platform::windows_path_join(system_folder, platform::kPowerShellInSystemFolder), "-NoProfile",
          "-NonInteractive", "-Command", shortcut_target_script(shortcut_paths)};
}

std::vector<std::string> registry_query_argv(const fs::path& system_folder, std::string_view key,
                                             std::string_view flag) {
  // cmd.exe is needed because the command uses a redirection and &&, which are shell syntax.
  return {platform::windows_path_join(system_folder, "cmd.exe"), "/C", registry_query_command(key, flag)};
}

std::vector<std::string> windows_shortcut_folders(const platform::EnvLookup& env) {
  std::vector<std::string> out;
  const std::pair<const char*, const char*> places[] = {
      {"USERPROFILE", "Desktop"},
      {"PUBLIC", "Desktop"},
      {"APPDATA", "Microsoft\\Windows\\Start Menu\\Programs"},
      {"ProgramData", "Microsoft\\Windows\\Start Menu\\Programs"},
  };
  for (const auto& [name, below] : places) {
    // A variable that is unset, empty or not UTF-8 gives no folder. Whether the folder exists is
    // left to collect_shortcuts, which finds nothing in a missing one.
    auto value = env(name);
    if (value && !value->empty() && is_valid_utf8(*value))
      out.push_back(platform::windows_path_join(std::string_view(*value), below));
  }
  return out;
}

bool is_launcher_shortcut_name(std::string_view file_name) { return is_shortcut_name(file_name, "lnk"); }

fs::path DiscoveryEnv::default_program_files() {
  if (!platform::kOnWindows) return "/opt";
  auto value = platform::env_var("ProgramFiles");
  // An empty path tells discover_launcher to leave this install folder out.
  return value && is_valid_utf8(*value) ? fs::u8path(*value) : fs::path();
}

std::optional<fs::path> DiscoveryEnv::system_programs_folder() { return platform::system_programs_dir(); }

// Gives nothing when run_child reports a failure. The exit status is not looked at here, so the
// parsers must cope with any output, including none.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv, const fs::path& dir) {
  platform::ChildOptions options;
  options.argv = argv;
  options.working_dir = dir;
  // These queries normally answer at once; a hung one must still not hold discovery forever.
  options.time_limit = std::chrono::minutes(2);
  // The capture limit is 1 << 20 = 1048576 bytes, or 1 MiB.
  options.max_capture = 1 << 20;
  auto run = platform::run_child(options);
  if (!run) return std::nullopt;
  return run->out;
}

std::string launcher_from_shortcut_targets(std::string_view output, const IsRegularFile& is_file) {
  for (const std::string& raw : lines_of(output)) {
    const std::string line = trim_ascii_space(raw);
    if (line.empty()) continue;
    // The name is tested first, so targets of unrelated shortcuts cause no file access. The first
    // target that passes both tests wins.
    if (named_like_launcher(windows_file_name(line)) && is_file(line)) return line;
  }
  return {};
}

RegistryAnswer read_registry_output(std::string_view output, const IsRegularFile& is_file) {
  RegistryAnswer answer;
  // Without any mention the answer stays blank, which lets discover_launcher go on to the next
  // key.
  if (ascii_lower_case(output).find("beammp") == std::string::npos) return answer;
  answer.mentions_beammp = true;
  const auto lines = lines_of(output);
  for (const auto& raw : lines) {
    if (ascii_lower_case(raw).find("beammp") != std::string::npos) {
      // Keeps the first line that mentions BeamMP as evidence, whether or not it leads to a
      // launcher.
      answer.registry_hit = trim_ascii_space(raw);
      break;
    }
  }
  for (const auto& raw : lines) {
    const std::string line = trim_ascii_space(raw);
    // rfind with position 0 is a prefix test. These values can lead to the launcher: directly, or
    // through the folder it was installed in.
    if (line.rfind("DisplayIcon", 0) != 0 && line.rfind("InstallLocation", 0) != 0 &&
        line.rfind("UninstallString", 0) != 0)
      continue;
    auto at = line.find("REG_SZ");
    // The length of the type name, which is skipped to reach the value: 6 for REG_SZ and 13 for
    // REG_EXPAND_SZ. The longer name does not contain the shorter, so the first search cannot
    // match inside it.
    std::size_t token = 6;
    if (at == std::string::npos) {
      at = line.find("REG_EXPAND_SZ");
      token = 13;
    }
    if (at == std::string::npos) continue;
    std::string value = trim_ascii_space(std::string_view(line).substr(at + token));
    // A quoted path with an icon index ("C:\...\x.exe",0): the cut comes first, then the
    // quotes go, so the path keeps no stray quote.
    if (!value.empty() && value.front() == '"') {
      const auto close = value.find('"', 1);
      if (close != std::string::npos) value = value.substr(1, close - 1);
      else value = value.substr(1);
    } else {
      // Drops an icon index: C:\B\BeamMP-Launcher.exe,0 becomes C:\B\BeamMP-Launcher.exe.
      value = value.substr(0, value.find(','));
    }
    value = trim_ascii_space(value);
    if (value.empty()) continue;
    if (named_like_launcher(windows_file_name(value)) && is_file(value)) {
      answer.launcher_path = value;
      break;
    }
    // Any other value is tried as a folder: C:\Games\BeamMP leads to
    // C:\Games\BeamMP\BeamMP-Launcher.exe. If no such file exists, the next line gets its turn.
    const std::string joined = windows_join(value, "BeamMP-Launcher.exe");
    if (is_file(joined)) {
      answer.launcher_path = joined;
      break;
    }
  }
  return answer;
}

}  // namespace qel::join
