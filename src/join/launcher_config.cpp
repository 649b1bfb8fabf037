/*
 * Settles which launcher program is meant, which folder it runs in and which cache folder its
 * Launcher.cfg names, and answers in JSON. read_launcher_config drives the work: it picks a
 * candidate (a launcher beside the download folder, a discovered one or the running one), hands it
 * to resolve_launcher_paths as the fallback for an unset launcherPath, then reads Launcher.cfg in
 * the resulting working directory. launcher_identity gives one name to a launcher that may or may
 * not have been renamed yet, and launcher_program turns that name back into the file to start.
 * Failures become a sentence in the answer's evidence.
 */
#include "join/launcher_config.hpp"

#include <algorithm>

#include "core/file_helpers.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/steam_play.hpp"
#include "join/processes.hpp"
#include "platform/capped_read.hpp"
#include "platform/env.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::join {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing key, a value of another type and a config that is no object all read as empty text, so
// a setting like {"launcherPath": 5} counts as unset.
std::string text_member(const json& cfg, const char* key) {
  if (!cfg.is_object()) return {};
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Carries the same seven keys as the settled answer at the end of read_launcher_config; a key
// added to one must be added to the other.
json unsettled(const std::string& current_path, const std::string& sentence) {
  return json{{"currentPath", current_path}, {"evidence", sentence}, {"installed", false},    {"launcherPath", ""},
              {"needsChoice", true},         {"resourcesPath", ""},  {"workingDirectory", ""}};
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view p) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\", kVerbatim = "\\\\?\\";
  // The longer prefix is tested first because it begins with the shorter one: otherwise
  // "\\?\UNC\server\share" would come out as "UNC\server\share".
  if (p.size() >= kUnc.size() && ascii_iequals(p.substr(0, kUnc.size()), kUnc))
    return "\\\\" + std::string(p.substr(kUnc.size()));
  if (p.starts_with(kVerbatim)) return std::string(p.substr(kVerbatim.size()));
  return std::string(p);
}

std::string launcher_file_name() { return "BeamMP-Launcher" + std::string(platform::executable_suffix()); }

std::string launcher_gone_text() { return "启动器路径已失效，请在设置中选择 " + launcher_file_name(); }

std::string launcher_not_found_text(const std::vector<game_directory::WinePrefix>& game_prefixes) {
  std::vector<std::string> kinds;
  for (const auto& prefix : game_prefixes) {
    std::string kind = game_directory::prefix_label(prefix, false);
    // Several prefixes can share a label, so each label is named once, in the order first met.
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(std::move(kind));
  }
  if (kinds.empty()) return "未找到 BeamMP 启动器，请在设置中选择 " + launcher_file_name();
  std::string named;
  for (const auto& kind : kinds) named += (named.empty() ? "" : "、") + kind;
  return "未找到 BeamMP 启动器：你的游戏装在 " + named +
         " 中，请在游戏所在的 Wine 前缀里安装 Windows 版 BeamMP 启动器，或在设置中选择 Linux 版 " +
         launcher_file_name();
}

// A file that cannot be opened or read gives Other, the same as a script, so Other does not prove
// that the file is there.
ProgramKind program_kind(const fs::path& file) {
  std::error_code ec;
  platform::FileHandle handle = platform::open_nofollow_nonblocking(file, ec);
  if (ec) return ProgramKind::Other;
  const auto head = platform::read_at(handle, 0, 4, ec);
  if (!head || ec) return ProgramKind::Other;
  // The literal is in two pieces because a hex escape takes every hex digit that follows: joined,
  // the E of "ELF" would become part of \x7F.
  if (*head ==
      "\x7F"
      "ELF")
    return ProgramKind::Linux;
  if (head->starts_with("MZ")) return ProgramKind::Windows;
  return ProgramKind::Other;
}

namespace {

constexpr const char* kLinuxLauncherName = "BeamMP-Launcher";
constexpr const char* kWindowsLauncherName = "BeamMP-Launcher.exe";

// Ignores ASCII case, while the Linux name is compared exactly further down.
bool is_windows_launcher_name(const fs::path& p) {
  return ascii_iequals(utf8_text(p.filename()), kWindowsLauncherName);
}

}  // namespace

std::optional<fs::path> launcher_identity(const fs::path& launcher) {
  auto found = game_directory::canonical_path(launcher);
  if (platform::kOnWindows) return found;
  if (found) {
    // A Windows image keeps its .exe name; only a Linux program under that name is taken to be one
    // that will rename itself.
    if (!is_windows_launcher_name(*found) || program_kind(*found) != ProgramKind::Linux) return found;
    const fs::path renamed = found->parent_path() / kLinuxLauncherName;
    // If the renamed file does not exist yet, the joined path serves as it is, since its folder is
    // already canonical. An ELF file /opt/b/BeamMP-Launcher.exe thus gives /opt/b/BeamMP-Launcher
    // either way.
    return game_directory::canonical_path(renamed).value_or(renamed);
  }
  // Renamed since the path was written, or not yet renamed.
  if (is_windows_launcher_name(launcher))
    return game_directory::canonical_path(launcher.parent_path() / kLinuxLauncherName);
  // The path already has the Linux name but its file is missing: the .exe beside it counts only
  // when it holds a Linux program, so a Windows launcher in the same folder is not mistaken for
  // it.
  if (utf8_text(launcher.filename()) == kLinuxLauncherName) {
    auto before = game_directory::canonical_path(launcher.parent_path() / kWindowsLauncherName);
    if (before && program_kind(*before) == ProgramKind::Linux) return before->parent_path() / kLinuxLauncherName;
  }
  return std::nullopt;
}

fs::path launcher_program(const fs::path& identity) {
  std::error_code ec;
  // The Windows name is returned without a check that it exists, so callers must test the result
  // themselves.
  if (platform::kOnWindows || fs::exists(identity, ec) || utf8_text(identity.filename()) != kLinuxLauncherName)
    return identity;
  // Not renamed yet: started under the Windows name, it takes the Linux name itself.
  return identity.parent_path() / kWindowsLauncherName;
}

std::optional<fs::path> running_launcher_file(const std::string& image_path, const std::vector<fs::path>& prefixes) {
  if (image_path.empty()) return std::nullopt;
  // A path of this system's own form names its file here: on Windows "C:\..." is one. Only a
  // Windows path seen from Linux (a launcher Wine runs) is read through a prefix.
  if (game_directory::is_absolute_path_text(image_path)) return launcher_identity(fs::u8path(image_path));
  // The order of prefixes matters: the first one in which the translated path exists decides, even
  // if launcher_identity then gives nothing.
  for (const fs::path& prefix : prefixes) {
    auto file = game_directory::wine_path_in_prefix(image_path, prefix);
    std::error_code ec;
    if (file && fs::exists(*file, ec)) return launcher_identity(*file);
  }
  return std::nullopt;
}

// The path is returned as joined, not canonical; resolve_launcher_paths makes it canonical later.
std::optional<fs::path> launcher_beside(const fs::path& folder) {
  for (const char* name : {"BeamMP-Launcher.exe", "BeamMP-Launcher"}) {
    const fs::path beside = folder / name;
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  return std::nullopt;
}

std::string launcher_beside_download_folder(const json& cfg) {
  auto it = cfg.find("dlPath");
  if (it == cfg.end() || !it->is_string()) return {};
  fs::path p = fs::u8path(it->get<std::string>());
  // An empty path or a bare root has no parent folder to look in.
  if (!p.has_relative_path()) return {};
  // "a/b/" names the folder b, whose parent is a.
  if (!p.has_filename()) p = p.parent_path();
  auto beside = launcher_beside(p.parent_path());
  return beside ? utf8_text(*beside) : std::string();
}

std::string fallback_launcher(const json& cfg, const LauncherDiscoverer& discover) {
  std::string beside = launcher_beside_download_folder(cfg);
  // An unset discover also ends here, with the text still empty.
  if (!beside.empty() || !discover) return beside;
  return text_member(discover(), "launcherPath");
}

Result<LauncherPaths> resolve_launcher_paths(const json& cfg, const std::string& fallback) {
  std::string launcher = text_member(cfg, "launcherPath");
  // Remembers whether the user named a launcher, which decides only the wording of the failure.
  const bool chosen = !launcher.empty();
  if (!chosen) launcher = fallback;
  auto exe = launcher.empty() ? std::nullopt : launcher_identity(fs::u8path(launcher));
  if (!exe) return fail(chosen ? launcher_gone_text() : "未找到 BeamMP 启动器，请在设置中选择 " + launcher_file_name());
  std::error_code ec;
  // The identity may name a file that does not exist yet, so the file test goes to the program
  // that would be started, while the name test uses the identity.
  if (!fs::is_regular_file(launcher_program(*exe), ec) || !is_launcher_name(utf8_text(exe->filename())))
    return fail("请选择 " + launcher_file_name());
  const std::string work = text_member(cfg, "launcherWorkingDir");
  auto dir = game_directory::canonical_path(work.empty() ? exe->parent_path() : fs::u8path(work));
  // A folder that cannot be resolved and a path that resolves to something other than a folder get
  // different sentences.
  if (!dir) return fail("启动器工作目录已失效，请在设置中重新选择");
  if (!fs::is_directory(*dir, ec)) return fail("启动器工作目录无效");
  return LauncherPaths{*exe, *dir};
}

std::optional<std::string> read_launcher_cfg_text(const fs::path& working_dir) {
  std::error_code ec;
  auto file = platform::open_regular_file(working_dir / "Launcher.cfg", ec);
  if (!file) return std::nullopt;
  auto text = platform::read_whole_capped(file->handle, file->status.size, kLauncherCfgMaxBytes, ec);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

json read_launcher_config(const LauncherConfigEnv& env) {
  const json cfg = load_config(env.config);
  const std::string dl_path = text_member(cfg, "dlPath");
  const bool launcher_configured = !text_member(cfg, "launcherPath").empty();

  // A download folder named "resources" beside a launcher is the launcher's own cache.
  std::string candidate;
  const fs::path dl = fs::u8path(dl_path);
  // The folder's own name must be "resources" in any ASCII case, a condition
  // launcher_beside_download_folder does not set.
  if (!dl_path.empty() && ascii_iequals(utf8_text(dl.filename()), "resources") && dl.has_parent_path() &&
      dl.parent_path() != dl) {
    if (auto beside = launcher_beside(dl.parent_path())) candidate = utf8_text(*beside);
  }
  json discovery = json::object();
  if (candidate.empty() && !launcher_configured && env.discover) discovery = env.discover();
  // The prefixes serve to translate a running launcher's path and to word the not-found sentence,
  // neither of which is needed once a launcher is configured.
  const std::vector<game_directory::WinePrefix> game_prefixes =
      !launcher_configured && env.game_prefixes ? env.game_prefixes() : std::vector<game_directory::WinePrefix>{};
  if (!launcher_configured) {
    // While the game runs, the one launcher that runs is the one in use.
    auto game = game_process_running(env.walk);
    // The first test asks whether the process walk gave an answer, the second what the answer was.
    if (game && *game) {
      auto launchers = find_running_launcher(env.walk);
      // With two or more launchers running it is unclear which one is meant, so the earlier
      // candidate stays.
      if (launchers && launchers->size() == 1) {
        std::vector<fs::path> prefixes;
        for (const auto& p : game_prefixes) prefixes.push_back(p.prefix);
        if (auto file = running_launcher_file(launchers->front().image_path, prefixes)) candidate = utf8_text(*file);
      }
    }
  }
  // The running launcher has by now replaced one beside the download folder; discovery's finding
  // is used only when both are absent.
  std::string fallback = candidate;
  if (fallback.empty()) fallback = text_member(discovery, "launcherPath");
  if (!launcher_configured && fallback.empty()) return unsettled(dl_path, launcher_not_found_text(game_prefixes));

  auto paths = resolve_launcher_paths(cfg, fallback);
  if (!paths) return unsettled(dl_path, paths.error());

  std::string resources_path, evidence;
  // An absent or refused file reads as "{}" and so leads to the default folder, while text that
  // does not parse leaves the resources path empty and needsChoice true.
  const std::string cfg_text = read_launcher_cfg_text(paths->working_dir).value_or("{}");
  // A byte-order mark makes the file unreadable JSON for the launcher too.
  std::optional<json> parsed;
  if (!cfg_text.starts_with("\xEF\xBB\xBF")) parsed = read_json_value(cfg_text);
  if (parsed) {
    const std::string configured = text_member(*parsed, "CachingDirectory");
    const bool default_used = configured.empty();
    const fs::path cache = fs::u8path(default_used ? std::string("./Resources") : configured);
    // A relative cache path counts from the working directory: "./Resources" in /opt/bm becomes
    // /opt/bm/Resources.
    const fs::path folder = cache.is_absolute() ? cache : (paths->working_dir / cache).lexically_normal();
    auto canonical = game_directory::canonical_path(folder);
    std::error_code ec;
    // A cache folder that does not exist yet leaves both resources_path and evidence empty, so the
    // user is asked to choose.
    if (canonical && fs::is_directory(*canonical, ec)) {
      resources_path = strip_verbatim_prefix(utf8_text(*canonical));
      evidence = cache.is_absolute() ? "Launcher.cfg中的绝对缓存路径"
                 : default_used ? "Launcher.cfg未指定缓存目录，采用默认Resources；请确认启动器工作目录"
                                : "启动器旁Launcher.cfg的相对路径；请确认启动器工作目录";
    }
  }
  // installed is true even when needsChoice is: the launcher is settled here, and only the cache
  // folder may still be open.
  return json{{"currentPath", dl_path},
              {"evidence", evidence},
              {"installed", true},
              {"launcherPath", utf8_text(paths->launcher)},
              {"needsChoice", resources_path.empty()},
              {"resourcesPath", resources_path},
              {"workingDirectory", utf8_text(paths->working_dir)}};
}

}  // namespace qel::join
