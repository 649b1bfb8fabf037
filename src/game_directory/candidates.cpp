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
#include "platform/host.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace {

// Folders that hold only the system: nothing in or under them is a user folder.
constexpr const char* kSystemOnlyFolders[] = {"/bin",  "/boot", "/dev", "/etc", "/lib",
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
  auto bytes = read_capped_file(p, kIniCap);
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

void select_folder(UserFolderScan& scan, const GameEnvironment& env, const std::string& manual_mods) {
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
  const auto trusted = std::find_if(scan.candidates.begin(), scan.candidates.end(),
                                    [](const UserFolderCandidate& c) { return c.trusted; });
  if (manual_mods.empty()) {
    if (trusted == scan.candidates.end()) {
      scan.message = kNoTrusted;
    } else {
      scan.selected = trusted->path;
    }
    return;
  }
  const auto* manual = first_equal(scan.candidates, without_trailing_slashes(path(manual_mods)).parent_path());
  if (!manual) {
    scan.message = kManualGone;
  } else if (trusted == scan.candidates.end()) {
    scan.message = kManualUnconfirmed;
  } else if (paths_equal(trusted->path, manual->path)) {
    scan.selected = manual->path;
  } else {
    scan.message = kManualDiffers;
  }
}

}  // namespace

ProtectedFolders protected_folders(const platform::EnvLookup& env) {
  ProtectedFolders rules;
  add_canonical(rules.equal_refused, platform::profile_dir(env));
  add_canonical(rules.equal_refused, platform::roaming_app_data_dir(env));
  add_canonical(rules.equal_refused, platform::local_app_data_dir(env));
  for (const char* name : {"WINDIR", "PROGRAMFILES", "PROGRAMFILES(X86)"}) add_env_folder(rules.inside_refused, env, name);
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
  const bool equal = std::find(rules.equal_refused.begin(), rules.equal_refused.end(), *folder) != rules.equal_refused.end();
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

}  // namespace

UserFolderScan collect_user_folder_candidates(const GameEnvironment& env, const nlohmann::json& cfg,
                                              const platform::EnvLookup& lookup) {
  const ProtectedFolders rules = protected_folders(lookup);
  std::vector<Installation> installations{{env.local_app_data, env.documents, std::nullopt}};
  // The Windows game under Wine: one installation per Steam library, Lutris prefix or bottle
  // holding it.
  const std::vector<WinePrefix> prefixes = game_wine_prefixes(lookup);
  for (const WinePrefix& p : prefixes) installations.push_back({p.local_app_data, p.documents, p.prefix});
  std::vector<std::optional<std::string>> inis;
  for (const auto& inst : installations) inis.push_back(inst.ini());
  // The fingerprint follows the first installation whose launcher left an ini (the native one
  // when there is one).
  std::size_t main = 0;
  while (main + 1 < inis.size() && !inis[main]) ++main;
  const std::string version = ini_text(inis[main], "version");

  UserFolderScan scan;
  scan.fingerprint = installation_fingerprint(ini_text(inis[main], "userFolder"), version,
                                              ini_text(inis[main], "installPath"), cfg_text(cfg, "launcherPath"),
                                              cfg_text(cfg, "launcherWorkingDir"));
  auto& list = scan.candidates;
  // The installation each candidate came from (the manual folder none).
  constexpr std::size_t kNoInstallation = static_cast<std::size_t>(-1);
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
    if (auto mods = validate_game_user_folder(path(manual_mods), rules)) push(mods->parent_path(), "设置中手动选择的目录", false);
  }
  for (from = 0; from < installations.size(); ++from)
    push_legacy_sources(installations[from], ini_text(inis[from], "version"), push);
  // Each label names its installation's kind; where several installations give candidates,
  // also its place, so the player can tell two alike folders apart.
  std::set<std::size_t> givers(origin.begin(), origin.end());
  givers.erase(kNoInstallation);
  const bool several = givers.size() > 1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (origin[i] == kNoInstallation) continue;
    const std::string place = origin[i] == 0 ? (several ? "本机（Linux）" : "") : prefix_label(prefixes[origin[i] - 1], several);
    list[i].label = place + list[i].label;
  }
  select_folder(scan, env, manual_mods);
  return scan;
}

}  // namespace qel::game_directory
