#include "game_directory/mods_folders.hpp"

#include <algorithm>

#include "game_directory/evidence.hpp"
#include "game_directory/ledger_lock.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/probe_removal.hpp"
#include "game_directory/steam_play.hpp"
#include "core/app_dirs.hpp"
#include "platform/capped_read.hpp"
#include "platform/file_info.hpp"
#include "platform/host.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string path_text(const fs::path& p) { return lossy_utf8(utf8_text(p)); }

// R itself, then its first 64 entries as the file system lists them; each folder once, under
// the path where it really lies (a folder reached through a link, as BeamMP's Proton route
// links ~/.local/share/BeamNG into the game's prefix, is the folder it leads to).
void add_known_folder_candidates(json& list, std::vector<fs::path>& listed, const fs::path& known) {
  std::vector<fs::path> folders{known};
  std::error_code ec;
  for (fs::directory_iterator it(known, ec), end; !ec && it != end && folders.size() <= kKnownFolderEntries;
       it.increment(ec))
    folders.push_back(it->path());
  for (const auto& d : folders) {
    if (!is_directory_path(d / "mods") && !is_directory_path(d / "settings")) continue;
    const fs::path real = canonical_path(d).value_or(d);
    if (std::find(listed.begin(), listed.end(), real) != listed.end()) continue;
    listed.push_back(real);
    list.push_back(path_text(real / "mods"));
  }
}

std::string version_in(const std::optional<fs::path>& local) {
  if (!local) return "";
  const auto text = platform::read_capped_file(*local / "BeamNG" / "BeamNG.drive.ini", kIniCap);
  if (!text || !is_valid_utf8(*text)) return "";
  return ini_version(*text);
}

}  // namespace

void sweep_stale_probe(const fs::path& data_dir, std::uint64_t now) {
  std::error_code ec;
  platform::status_of_path(data_dir / kLedgerFileName, ec);
  if (ec) return;  // no record: nothing made
  auto lock = LedgerLock::try_acquire(data_dir);
  if (!lock) return;
  auto ledger = read_probe_ledger(data_dir);
  if (!ledger) return;
  if (ledger->probe) {
    bool stale = now > ledger->probe->deadline;
    if (!stale) {
      auto owner = owner_process_state(ledger->probe->owner_pid);
      if (!owner) return;
      stale = !owner->running || owner->started != ledger->probe->owner_started;
    }
    if (stale) {
      if (!remove_directory_probe(*ledger->probe)) return;
      ledger->probe.reset();
    }
  }
  (void)write_probe_ledger(data_dir, *ledger);
}

namespace {

// A path as the player knows its installation: that of the scan's candidate holding it (a
// mods folder's user folder), else the game's Wine prefix it lies in, else the native game.
std::string installation_of(const fs::path& p, const UserFolderScan& scan, const std::vector<WinePrefix>& prefixes) {
  const fs::path real = canonical_path(p).value_or(p.lexically_normal());
  for (std::size_t i = 0; i < scan.candidates.size() && i < scan.installations.size(); ++i) {
    if (!scan.installations[i].label.empty() &&
        (real == scan.candidates[i].path || real.parent_path() == scan.candidates[i].path))
      return scan.installations[i].label;
  }
  // Places are named as the candidates name them: where more than one installation is seen.
  std::vector<std::string> seen;
  for (const auto& i : scan.installations)
    if (!i.label.empty() && std::find(seen.begin(), seen.end(), i.label) == seen.end()) seen.push_back(i.label);
  for (const WinePrefix& prefix : prefixes) {
    if (auto root = canonical_path(prefix.prefix); root && path_is_inside(real, *root))
      return prefix_label(prefix, seen.size() > 1 || prefixes.size() > 1);
  }
  return "本机（Linux）";
}

}  // namespace

json find_mods_folders(const ModsFoldersEnv& env) {
  sweep_stale_probe(env.data_dir, env.now());
  json answer{{"offline", ""},
              {"offlineExists", false},
              {"offlineCandidates", json::array()},
              {"offlineSource", ""},
              {"online", ""},
              {"onlineExists", false},
              {"beamngVersion", ""},
              {"installationOf", json::object()},
              {"installationChoices", json::array()}};
  const DetectedFolders detected = env.detect ? env.detect() : DetectedFolders{};
  const std::optional<CurrentModsFolder>& current = detected.current;
  std::vector<fs::path> listed;
  if (current) {
    answer["offline"] = path_text(current->mods_folder);
    answer["offlineSource"] = current->source_label;
    answer["offlineCandidates"].push_back(answer["offline"]);
    listed.push_back(canonical_path(current->mods_folder.parent_path()).value_or(current->mods_folder.parent_path()));
  }
  const KnownFolders known = env.known_folders ? *env.known_folders : system_known_folders(env.env);
  // The native game's folders, then those of the Windows game in each Wine prefix (Steam Play,
  // Lutris, Bottles).
  std::vector<KnownFolders> installations{known};
  const std::vector<WinePrefix> prefixes =
      platform::kOnWindows ? std::vector<WinePrefix>{} : game_wine_prefixes(env.env);
  for (const WinePrefix& p : prefixes) installations.push_back({p.local_app_data, p.documents});
  for (const KnownFolders& k : installations) {
    if (k.local_app_data)
      add_known_folder_candidates(answer["offlineCandidates"], listed, *k.local_app_data / "BeamNG/BeamNG.drive");
    if (k.documents) add_known_folder_candidates(answer["offlineCandidates"], listed, *k.documents / "BeamNG.drive");
  }
  // Windows names the folder in the LOCALAPPDATA variable; Linux has none and takes the version
  // of the installation the folder in use belongs to, else the first installation that names one.
  if (platform::kOnWindows) {
    const auto variable = env.env("LOCALAPPDATA");
    if (variable && !variable->empty() && is_valid_utf8(*variable))
      answer["beamngVersion"] = version_in(fs::u8path(*variable));
  } else {
    bool settled = false;
    if (current) {
      const fs::path folder = current->mods_folder.parent_path();
      for (std::size_t i = 0; i < detected.scan.candidates.size() && i < detected.scan.installations.size(); ++i) {
        if (!paths_equal(detected.scan.candidates[i].path, folder)) continue;
        answer["beamngVersion"] = detected.scan.installations[i].version;
        settled = true;
        break;
      }
    }
    for (const KnownFolders& k : installations) {
      if (settled || answer["beamngVersion"] != "") break;
      answer["beamngVersion"] = version_in(k.local_app_data);
    }
  }
  if (current) answer["offlineExists"] = is_directory_path(current->mods_folder);

  // Which installation each path belongs to, where there is more than one kind to tell apart.
  if (!prefixes.empty()) {
    json& of = answer["installationOf"];
    const auto label = [&](const std::string& text) {
      if (!text.empty() && !of.contains(text)) of[text] = installation_of(fs::u8path(text), detected.scan, prefixes);
    };
    for (const auto& t : answer["offlineCandidates"]) label(t.get<std::string>());
    for (const auto& choice : detected.scan.choices) {
      const std::string mods = path_text(choice.folder / "mods");
      answer["installationChoices"].push_back(json{{"installation", choice.installation}, {"path", mods}});
      label(mods);
    }
    const json cfg = env.config ? env.config() : json::object();
    for (const char* key : {"offlineModsPath", "dlPath", "launcherPath", "launcherWorkingDir"}) {
      auto it = cfg.is_object() ? cfg.find(key) : cfg.end();
      if (it != cfg.end() && it->is_string()) label(it->get<std::string>());
    }
  }
  return answer;
}

}  // namespace qel::game_directory
