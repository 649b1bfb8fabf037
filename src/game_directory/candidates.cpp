#include "game_directory/candidates.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "core/app_dirs.hpp"
#include "core/file_helpers.hpp"
#include "game_directory/evidence.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/run_evidence.hpp"
#include "game_directory/steam_play.hpp"
#include "platform/capped_read.hpp"
#include "platform/host.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace {

// Folders that hold only the system: nothing in or under them is a user folder.
constexpr const char* kSystemOnlyFolders[] = {"/bin",   "/boot", "/dev",  "/etc", "/lib",
                                              "/lib64", "/proc", "/sbin", "/sys", "/usr"};
// System folders that also hold the users' own places: removable drives and Steam Deck cards
// (/run/media), the homes and mounts of image-based systems such as Silverblue or Bazzite
// (/var/home, /var/mnt, where /home and /mnt lead). The rest of them is the system's.
constexpr const char* kSharedSystemFolders[] = {"/run", "/var"};
constexpr const char* kUserPlaces[] = {"/run/media", "/media", "/mnt", "/var/home", "/var/mnt"};
constexpr const char* kInstallExecutables[] = {"BeamNG.drive.exe", "BeamNG.drive.x64.exe", "BeamNG.drive.x86.exe",
                                               "Bin64/BeamNG.drive.x64.exe"};
constexpr int kWalkBudget = 16;

const char* const kScanFailed = "无法核对游戏进程，请使用相同权限运行下载站，或关闭游戏后再验证目录。";
const char* const kSeveralGames = "检测到多个BeamNG游戏实例，无法将目录与目标游戏唯一对应；请只保留一个实例。";
const char* const kNoUniqueEvidence =
    "未取得本次游戏实际用户目录的唯一证据；请关闭游戏后验证目录，或在启动器打开用户文件夹进行核对。";
const char* const kNoTrusted = "未找到可确认的current或启动器用户目录；旧版本目录只能作为待验证候选。";
const char* const kManualGone = "手动设置的线下模组目录已失效，请重新选择。";
const char* const kManualUnconfirmed = "手动目录缺少当前启动器的确认信息，请验证该目录或在启动器核对。";
const char* const kManualDiffers = "手动选择的线下目录与启动器/current目录不一致，需要验证后再安装辅助组件。";
// Around the name of the installation whose prefix holds the player's launcher.
const std::string kLauncherGameNotRunYet[] = {
    "BeamMP 启动器所在的", "中还没有运行过游戏，尚无游戏用户目录；请先通过该启动器打开一次游戏，游戏运行后再继续。"};
// After "检测到多套游戏安装（" and the installations' names.
const char* const kWhichInstallation =
    "）都有可用的用户目录，无法确认你在用哪一套；请在设置的「线下模组文件夹」中选择你在用的那一套。";

void add_canonical(std::vector<path>& out, const std::optional<path>& p) {
  if (!p) return;
  if (auto c = canonical_path(*p)) out.push_back(*c);
}

void add_env_folder(std::vector<path>& out, const platform::EnvLookup& env, const char* name) {
  auto v = env(name);
  if (v && !v->empty()) add_canonical(out, std::filesystem::u8path(*v));
}

path without_trailing_slashes(const path& p) {
  std::string text = utf8_text(p);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::u8path(text);
}

bool in_or_under(const path& folder, const std::vector<path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const path& root) { return path_is_inside(folder, root); });
}

// In or under a refused folder, unless below one of the user places inside it.
bool in_system_place(const path& folder, const ProtectedFolders& rules) {
  if (!in_or_under(folder, rules.inside_refused)) return false;
  return std::none_of(rules.user_places.begin(), rules.user_places.end(),
                      [&](const path& place) { return folder != place && path_is_inside(folder, place); });
}

std::string cfg_text(const nlohmann::json& cfg, const char* key) {
  if (!cfg.is_object()) return "";
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string ini_text(const std::optional<std::string>& text, const char* key) {
  if (!text) return "";
  return ini_value(*text, key).value_or("");
}

// The ini text when it is readable UTF-8 within the cap.
std::optional<std::string> read_ini(const path& p) {
  auto bytes = platform::read_capped_file(p, kIniCap);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

path resolve_under(const std::string& value, const path& base) {
  return is_absolute_path_text(value) ? std::filesystem::u8path(value) : base / value;
}

bool log_names(const path& log, const path& folder) {
  auto text = read_log_head_and_tail(log);
  return text && log_names_user_folder(*text, folder);
}

const UserFolderCandidate* first_equal(const std::vector<UserFolderCandidate>& list, const path& folder) {
  for (const auto& c : list) {
    if (paths_equal(c.path, folder)) return &c;
  }
  return nullptr;
}

// Which trusted candidate stands for the launcher's folder when no game runs: the first trusted
// one, or with several installations competing, the first of the installation that evidence or
// the player's choice settles on; none while neither does (then `ask` says so).
struct TrustedPick {
  std::optional<std::size_t> index;
  std::string ask;  // set when several installations compete and nothing decides
  // The player's launcher lives in a prefix whose game has made no folder yet: no folder is the
  // one in use until that game has run, and `ask` tells the player to open it.
  bool open_game_first = false;
};

void select_folder(UserFolderScan& scan, const GameEnvironment& env, const std::string& manual_mods,
                   const TrustedPick& pick) {
  if (env.process_scan_failed) {
    scan.game_running = true;
    scan.message = kScanFailed;
    return;
  }
  if (env.processes.size() > 1) {
    scan.game_running = true;
    scan.message = kSeveralGames;
    return;
  }
  if (env.processes.size() == 1) {
    scan.game_running = true;
    std::vector<const UserFolderCandidate*> confirmed;
    for (const auto& c : scan.candidates) {
      if (scan_probe_directories(c.path, env.processes[0])) confirmed.push_back(&c);
    }
    if (confirmed.size() == 1) {
      scan.selected = confirmed[0]->path;
    } else {
      scan.message = kNoUniqueEvidence;
    }
    return;
  }
  if (pick.open_game_first) {
    scan.message = pick.ask;
    scan.open_game_first = true;
    return;
  }
  const UserFolderCandidate* trusted = pick.index ? &scan.candidates[*pick.index] : nullptr;
  if (manual_mods.empty()) {
    if (trusted) {
      scan.selected = trusted->path;
    } else {
      scan.message = pick.ask.empty() ? kNoTrusted : pick.ask;
    }
    return;
  }
  const auto* manual = first_equal(scan.candidates, without_trailing_slashes(path(manual_mods)).parent_path());
  if (!manual) {
    scan.message = kManualGone;
  } else if (!trusted) {
    scan.message = pick.ask.empty() ? kManualUnconfirmed : pick.ask;
  } else if (paths_equal(trusted->path, manual->path)) {
    scan.selected = manual->path;
  } else {
    scan.message = kManualDiffers;
  }
}

// The installation each candidate belongs to: an index into the installations (the native
// game first, then the Wine prefixes), or none for the manual folder alone.
constexpr std::size_t kNoInstallation = static_cast<std::size_t>(-1);

// Which of the competing installations the evidence shows in use: the only one whose trusted
// folders hold a game log, else, where none has one, the only one whose launcher left an ini;
// none when that does not decide. Where several were played, the newest log only says which
// was played last, not which the player plays now: taking it would put the helper into one
// game while the player opens the other, and then ask them to close that again.
std::optional<std::size_t> installation_in_use(const std::vector<UserFolderCandidate>& list,
                                               const std::vector<std::size_t>& origin,
                                               const std::vector<std::size_t>& competing,
                                               const std::vector<std::optional<std::string>>& inis) {
  std::set<std::size_t> played;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].trusted && origin[i] != kNoInstallation && is_regular_file_path(list[i].path / "beamng.log"))
      played.insert(origin[i]);
  }
  if (played.size() == 1) return *played.begin();
  if (!played.empty()) return std::nullopt;
  std::vector<std::size_t> with_ini;
  for (std::size_t installation : competing)
    if (inis[installation]) with_ini.push_back(installation);
  if (with_ini.size() == 1) return with_ini.front();
  return std::nullopt;
}

}  // namespace

ProtectedFolders protected_folders(const platform::EnvLookup& env) {
  ProtectedFolders rules;
  add_canonical(rules.equal_refused, platform::profile_dir(env));
  add_canonical(rules.equal_refused, platform::roaming_app_data_dir(env));
  add_canonical(rules.equal_refused, platform::local_app_data_dir(env));
  for (const char* name : {"WINDIR", "PROGRAMFILES", "PROGRAMFILES(X86)"})
    add_env_folder(rules.inside_refused, env, name);
  if (!platform::kOnWindows) {
    for (const char* system : kSystemOnlyFolders) add_canonical(rules.inside_refused, path(system));
    for (const char* shared : kSharedSystemFolders) add_canonical(rules.inside_refused, path(shared));
    for (const char* place : kUserPlaces) add_canonical(rules.user_places, path(place));
  }
  return rules;
}

Result<path> validate_game_user_folder(const path& mods_folder, const platform::EnvLookup& env) {
  return validate_game_user_folder(mods_folder, protected_folders(env));
}

Result<path> validate_game_user_folder(const path& mods_folder, const ProtectedFolders& rules) {
  const path mods = without_trailing_slashes(mods_folder);
  if (!is_absolute_path_text(utf8_text(mods)) || !is_mods_folder_name(utf8_text(mods.filename())))
    return fail("请选择游戏用户目录中的 mods 文件夹");
  const path parent = mods.parent_path();
  if (parent.empty() || parent == mods) return fail("游戏用户目录无效");
  const auto folder = canonical_path(parent);
  if (!folder) return fail("游戏用户目录已失效，请在设置中重新选择");
  if (!is_directory_path(*folder) || folder->parent_path() == *folder) return fail("游戏用户目录无效");
  const bool equal =
      std::find(rules.equal_refused.begin(), rules.equal_refused.end(), *folder) != rules.equal_refused.end();
  if (equal || in_system_place(*folder, rules)) return fail("不能将系统目录或用户主目录作为游戏用户目录");
  return *folder / "mods";
}

void push_user_folder_candidate(std::vector<UserFolderCandidate>& list, const path& folder, const std::string& label,
                                bool trusted, const ProtectedFolders& rules) {
  if (list.size() >= kMaxCandidates || !is_directory_path(folder)) return;
  auto mods = validate_game_user_folder(folder / "mods", rules);
  if (!mods) return;
  const path user_folder = mods->parent_path();
  if (in_system_place(user_folder, rules)) return;
  for (const char* exe : kInstallExecutables) {
    if (is_regular_file_path(user_folder / exe)) return;
  }
  for (auto& c : list) {
    if (paths_equal(c.path, user_folder)) {
      c.trusted = c.trusted || trusted;
      return;
    }
  }
  list.push_back(UserFolderCandidate{user_folder, label, trusted});
}

std::string installation_fingerprint(const std::string& user_folder, const std::string& version,
                                     const std::string& install_path, const std::string& launcher_path,
                                     const std::string& launcher_working_dir) {
  return sha256_hex("v3-current-container|" + path_identity_text(user_folder) + "|" + version + "|" +
                    path_identity_text(install_path) + "|" + launcher_path + "|" + launcher_working_dir);
}

namespace {

// One installation's launcher files: its local application data folder and how the paths
// its ini files hold are resolved. Native, or a Wine prefix (Windows paths).
struct Installation {
  path local_app_data;
  std::optional<path> documents;
  std::optional<path> wine_prefix;

  path base() const { return local_app_data / "BeamNG"; }
  std::optional<std::string> ini() const { return read_ini(base() / "BeamNG.drive.ini"); }
  // A path value of an ini: absolute as it is (a drive path through the prefix), else below `under`.
  path resolve(const std::string& value, const path& under) const {
    if (wine_prefix) {
      if (auto inside = wine_path_in_prefix(value, *wine_prefix)) return *inside;
      std::string relative = value;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      return under / relative;
    }
    return resolve_under(value, under);
  }
};

using Push = std::function<void(const path&, const std::string&, bool)>;

// Sources 1 to 4: the launcher's ini and the game's startup.ini.
void push_launcher_sources(const Installation& inst, const std::optional<std::string>& ini, const Push& push) {
  const path base = inst.base();
  const std::string user_folder = ini_text(ini, "userFolder");
  if (!user_folder.empty()) {
    const path u = inst.resolve(user_folder, base);
    if (!is_directory_path(u / "current")) {
      push(u, "启动器userFolder（按官方规则解析）", true);
    } else {
      const bool names_u = log_names(u / "beamng.log", u);
      const bool names_current = log_names(u / "current" / "beamng.log", u / "current");
      if (names_u && !names_current) {
        push(u, "启动器直接用户目录（日志路径匹配）", true);
        push(u / "current", "current候选（尚未验证）", false);
      } else {
        push(u / "current", "启动器用户目录/current", !names_u);
        push(u, "启动器上级目录（需运行证据确认）", false);
      }
    }
  }
  push(base / "BeamNG.drive/current", "默认current目录", user_folder.empty());
  for (const char* key : {"userPathWithoutVersion", "userPathWithouVersion"}) {
    const std::string value = ini_text(ini, key);
    if (value.empty()) continue;
    const path p = inst.resolve(value, base);
    push(p / "current", "启动器兼容配置/current", false);
    push(p, "启动器兼容配置", false);
  }
  const std::string install_path = ini_text(ini, "installPath");
  if (!install_path.empty()) {
    const path install = inst.resolve(install_path, base);
    const std::string user_path = ini_text(read_ini(install / "startup.ini"), "UserPath");
    if (!user_path.empty()) {
      const path s = inst.resolve(user_path, install);
      push(s / "current", "startup.ini/current", false);
      push(s, "startup.ini自定义目录", false);
    }
  }
}

// Source 6: the folders older game versions used.
void push_legacy_sources(const Installation& inst, const std::string& version, const Push& push) {
  std::vector<path> known{inst.base() / "BeamNG.drive", inst.local_app_data / "BeamNG.drive"};
  if (inst.documents) known.push_back(*inst.documents / "BeamNG.drive");
  for (const path& k : known) {
    push(k / "current", "兼容current目录", false);
    int budget = kWalkBudget;
    std::set<path> visited;
    if (auto mods = walk_user_folders(k, version, budget, visited, 0))
      push(mods->parent_path(), "用户文件夹迁移记录（待验证）", false);
    if (is_directory_path(k / "settings") || is_regular_file_path(k / "beamng.log")) push(k, "旧版用户目录", false);
    if (!version.empty()) push(k / version, "旧版版本目录（尚未验证）", false);
    std::vector<path> versions = list_version_folders(k);
    std::sort(versions.begin(), versions.end());
    for (const path& v : versions) push(v, "旧版候选（尚未验证）", false);
  }
}

// The Wine prefix that holds the player's launcher: the configured one, else the one that runs
// (a single launcher file); none for a launcher outside every prefix where players run the game,
// or one whose prefix cannot be told (the same Windows path names a launcher in several).
struct LauncherPrefix {
  path root;                // canonical
  const WinePrefix* place;  // the first of `places` with that root
};
std::optional<LauncherPrefix> launcher_prefix(const std::string& configured, const std::vector<std::string>& running,
                                              const std::vector<WinePrefix>& places) {
  std::vector<LauncherPrefix> roots;
  for (const WinePrefix& place : places) {
    auto root = canonical_path(place.prefix);
    if (root && std::none_of(roots.begin(), roots.end(), [&](const LauncherPrefix& r) { return r.root == *root; }))
      roots.push_back({*root, &place});
  }
  const auto holding = [&](const std::string& program) -> std::optional<LauncherPrefix> {
    if (is_absolute_path_text(program)) {
      auto file = canonical_path(std::filesystem::u8path(program));
      if (!file) return std::nullopt;
      for (const LauncherPrefix& r : roots)
        if (path_is_inside(*file, r.root)) return r;
      return std::nullopt;
    }
    // A Windows path that Wine reports: the prefix in which it names the launcher's file.
    std::optional<LauncherPrefix> found;
    for (const LauncherPrefix& r : roots) {
      auto file = wine_path_in_prefix(program, r.root);
      if (!file || !is_regular_file_path(*file)) continue;
      if (found) return std::nullopt;
      found = r;
    }
    return found;
  };
  if (!configured.empty()) return holding(configured);
  if (running.empty() || std::any_of(running.begin(), running.end(), [&](const auto& p) { return p != running[0]; }))
    return std::nullopt;
  return holding(running[0]);
}

}  // namespace

UserFolderScan collect_user_folder_candidates(const GameEnvironment& env, const nlohmann::json& cfg,
                                              const platform::EnvLookup& lookup,
                                              const std::string& installation_answer) {
  const ProtectedFolders rules = protected_folders(lookup);
  std::vector<Installation> installations{{env.local_app_data, env.documents, std::nullopt}};
  // The Windows game under Wine: one installation per Steam library, Lutris prefix or bottle
  // holding it.
  // Every prefix where the game may run, also one where it has not run yet: the player's
  // launcher may live there.
  const std::vector<WinePrefix> places = all_game_wine_prefixes(lookup);
  const std::vector<WinePrefix> prefixes = with_game_folders(places);
  for (const WinePrefix& p : prefixes) installations.push_back({p.local_app_data, p.documents, p.prefix});
  std::vector<std::optional<std::string>> inis;
  for (const auto& inst : installations) inis.push_back(inst.ini());
  // The fingerprint follows the first installation whose launcher left an ini (the native one
  // when there is one).
  std::size_t main = 0;
  while (main + 1 < inis.size() && !inis[main]) ++main;
  const std::string version = ini_text(inis[main], "version");

  UserFolderScan scan;
  scan.fingerprint =
      installation_fingerprint(ini_text(inis[main], "userFolder"), version, ini_text(inis[main], "installPath"),
                               cfg_text(cfg, "launcherPath"), cfg_text(cfg, "launcherWorkingDir"));
  auto& list = scan.candidates;
  std::vector<std::size_t> origin;
  std::size_t from = 0;
  const Push push = [&](const path& p, const std::string& label, bool trusted) {
    const std::size_t before = list.size();
    push_user_folder_candidate(list, p, label, trusted, rules);
    if (list.size() > before) origin.push_back(from);
  };

  for (from = 0; from < installations.size(); ++from) push_launcher_sources(installations[from], inis[from], push);
  const std::string manual_mods = cfg_text(cfg, "offlineModsPath");
  if (!manual_mods.empty()) {
    from = kNoInstallation;
    if (auto mods = validate_game_user_folder(path(manual_mods), rules))
      push(mods->parent_path(), "设置中手动选择的目录", false);
  }
  for (from = 0; from < installations.size(); ++from)
    push_legacy_sources(installations[from], ini_text(inis[from], "version"), push);

  // A folder inside a prefix is that prefix's, whichever installation named it: BeamMP's
  // Proton route links ~/.local/share/BeamNG into the prefix, and the one folder then lives
  // there, not in the native game.
  std::vector<std::optional<path>> prefix_roots;
  for (const WinePrefix& p : prefixes) prefix_roots.push_back(canonical_path(p.prefix));
  const std::function<std::optional<std::size_t>(const path&)> prefix_holding =
      [&](const path& folder) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < prefix_roots.size(); ++k)
      if (prefix_roots[k] && path_is_inside(folder, *prefix_roots[k])) return k + 1;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (origin[i] == kNoInstallation) continue;
    if (auto inside = prefix_holding(list[i].path)) origin[i] = *inside;
  }

  // Each label names its installation's kind; where several installations give candidates,
  // also its place, so the player can tell two alike folders apart.
  std::set<std::size_t> givers(origin.begin(), origin.end());
  givers.erase(kNoInstallation);
  const bool several = givers.size() > 1;
  const auto place_of = [&](std::size_t installation) -> std::string {
    return installation == 0 ? (several ? "本机（Linux）" : "") : prefix_label(prefixes[installation - 1], several);
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (origin[i] != kNoInstallation) list[i].label = place_of(origin[i]) + list[i].label;
    const std::size_t of = origin[i] != kNoInstallation ? origin[i] : prefix_holding(list[i].path).value_or(0);
    // Where the game runs under Wine somewhere, every folder says which installation it is in.
    std::string installation;
    if (!prefixes.empty()) installation = of == 0 ? "本机（Linux）" : prefix_label(prefixes[of - 1], several);
    scan.installations.push_back({std::move(installation), inis[of] ? ini_version(*inis[of]) : std::string()});
  }

  // The installations whose trusted folders compete, and each one's first trusted folder.
  const auto first_trusted = [&](std::optional<std::size_t> installation) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].trusted && (!installation || origin[i] == *installation)) return i;
    return std::nullopt;
  };
  std::vector<std::size_t> competing;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].trusted || origin[i] == kNoInstallation) continue;
    if (std::find(competing.begin(), competing.end(), origin[i]) == competing.end()) competing.push_back(origin[i]);
  }
  // The player's choice: a configured folder (or their answer) that is one installation's
  // trusted folder.
  std::optional<std::size_t> answered;
  const std::string& answer = manual_mods.empty() ? installation_answer : manual_mods;
  if (!answer.empty()) {
    const path folder = without_trailing_slashes(path(answer)).parent_path();
    for (std::size_t i = 0; i < list.size() && !answered; ++i)
      if (list[i].trusted && origin[i] != kNoInstallation && paths_equal(list[i].path, folder)) answered = origin[i];
  }
  // The player's launcher, where it lives in a Wine prefix: BeamMP's Windows launcher starts only
  // the game of its own prefix, also while that game has not run there yet and has no folder.
  const auto launcher_place = launcher_prefix(cfg_text(cfg, "launcherPath"), env.launchers, places);
  std::optional<std::size_t> launcher;  // the competing installation it starts
  for (std::size_t k = 0; launcher_place && k < prefixes.size() && !launcher; ++k)
    if (prefix_roots[k] == launcher_place->root &&
        std::find(competing.begin(), competing.end(), k + 1) != competing.end())
      launcher = k + 1;
  TrustedPick pick;
  if (launcher_place && !launcher && !answered) {
    // Any folder taken now would be another game's: the player opens this one first.
    pick.ask = kLauncherGameNotRunYet[0] + prefix_label(*launcher_place->place, true) + kLauncherGameNotRunYet[1];
    pick.open_game_first = true;
  } else if (competing.size() < 2) {
    pick.index = first_trusted(std::nullopt);
  } else {
    for (std::size_t installation : competing)
      scan.choices.push_back({place_of(installation), list[*first_trusted(installation)].path});
    std::optional<std::size_t> chosen = answered ? answered : launcher;
    if (!chosen) chosen = installation_in_use(list, origin, competing, inis);
    if (chosen) {
      pick.index = first_trusted(chosen);
    } else {
      std::string named;
      for (const auto& choice : scan.choices) named += (named.empty() ? "" : "、") + choice.installation;
      pick.ask = "检测到多套游戏安装（" + named + kWhichInstallation;
    }
  }
  select_folder(scan, env, manual_mods, pick);
  return scan;
}

}  // namespace qel::game_directory
