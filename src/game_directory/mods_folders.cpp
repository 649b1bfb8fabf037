#include "game_directory/mods_folders.hpp"


#include "game_directory/evidence.hpp"
#include "game_directory/ledger_lock.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/probe_removal.hpp"
#include "game_directory/steam_play.hpp"
#include "platform/file_info.hpp"
#include "platform/host.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string path_text(const fs::path& p) { return lossy_utf8(utf8_text(p)); }

void push_unique(json& list, const std::string& text) {
  for (const auto& t : list)
    if (t == text) return;
  list.push_back(text);
}

// R itself, then its first 64 entries as the file system lists them.
void add_known_folder_candidates(json& list, const fs::path& known) {
  std::vector<fs::path> folders{known};
  std::error_code ec;
  for (fs::directory_iterator it(known, ec), end; !ec && it != end && folders.size() <= kKnownFolderEntries;
       it.increment(ec))
    folders.push_back(it->path());
  for (const auto& d : folders) {
    if (is_directory_path(d / "mods") || is_directory_path(d / "settings")) push_unique(list, path_text(d / "mods"));
  }
}

std::string version_in(const std::optional<fs::path>& local) {
  if (!local) return "";
  const auto text = read_capped_file(*local / "BeamNG" / "BeamNG.drive.ini", kIniCap);
  if (!text || !is_valid_utf8(*text)) return "";
  return ini_version(*text);
}

}  // namespace

std::string ini_version(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  constexpr std::string_view kKey = "version";
  for (std::string_view line : split_lines(text)) {
    while (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
    const std::string trimmed = trim_unicode_space(line);
    if (trimmed.compare(0, kKey.size(), kKey) != 0) continue;
    std::string rest = trim_unicode_space(std::string_view(trimmed).substr(kKey.size()));
    rest.erase(0, rest.find_first_not_of('='));
    rest = trim_unicode_space(rest);
    if (!rest.empty()) return rest;
  }
  return "";
}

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

json find_mods_folders(const ModsFoldersEnv& env) {
  sweep_stale_probe(env.data_dir, env.now());
  json answer{{"offline", ""},         {"offlineExists", false}, {"offlineCandidates", json::array()},
              {"offlineSource", ""},   {"online", ""},           {"onlineExists", false},
              {"beamngVersion", ""}};
  std::optional<CurrentModsFolder> current;
  if (env.current_folder) current = env.current_folder();
  if (current) {
    answer["offline"] = path_text(current->mods_folder);
    answer["offlineSource"] = current->source_label;
    answer["offlineCandidates"].push_back(answer["offline"]);
  }
  const KnownFolders known = env.known_folders ? *env.known_folders : system_known_folders(env.env);
  // The native game's folders, then those of the Windows game in each Wine prefix (Steam Play,
  // Lutris, Bottles).
  std::vector<KnownFolders> installations{known};
  if (!platform::kOnWindows) {
    for (const WinePrefix& p : game_wine_prefixes(env.env)) installations.push_back({p.local_app_data, p.documents});
  }
  for (const KnownFolders& k : installations) {
    if (k.local_app_data)
      add_known_folder_candidates(answer["offlineCandidates"], *k.local_app_data / "BeamNG/BeamNG.drive");
    if (k.documents) add_known_folder_candidates(answer["offlineCandidates"], *k.documents / "BeamNG.drive");
  }
  // Windows names the folder in the LOCALAPPDATA variable; Linux has none and takes the known
  // folder it stands for, then the prefixes' in turn.
  if (platform::kOnWindows) {
    const auto variable = env.env("LOCALAPPDATA");
    if (variable && !variable->empty() && is_valid_utf8(*variable)) answer["beamngVersion"] = version_in(fs::u8path(*variable));
  } else {
    for (const KnownFolders& k : installations) {
      answer["beamngVersion"] = version_in(k.local_app_data);
      if (answer["beamngVersion"] != "") break;
    }
  }
  if (current) answer["offlineExists"] = is_directory_path(current->mods_folder);
  return answer;
}

}  // namespace qel::game_directory
