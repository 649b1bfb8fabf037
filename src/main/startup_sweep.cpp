#include "main/startup_sweep.hpp"

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ai_history/history_store.hpp"
#include "ai_local/repair_backups.hpp"
#include "core/config.hpp"
#include "core/private_file.hpp"
#include "diagnostics/export_package.hpp"
#include "join/user_folder.hpp"
#include "platform/capped_read.hpp"
#include "platform/folder_handle.hpp"
#include "platform/json_read.hpp"
#include "platform/known_folders.hpp"

namespace qel {

namespace fs = std::filesystem;
using platform::FolderHandle;
using platform::NodeKind;

namespace {

// Folders of the data folder whose own folders hold saves (one per uid, one per runtime version).
constexpr std::string_view kAccountsFolder = "beammp-accounts";
constexpr std::string_view kRuntimeFolder = "dsh-runtime";
constexpr std::string_view kRepairBackupsFolder = "ai-repair-backups";
// Temporary files of a configuration reset and of a restore, beside their target.
constexpr std::string_view kResetPrefix = "qel-reset-";
constexpr std::string_view kRestorePrefix = "qel-restore-";

bool is_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The id of `name` when it is `prefix` + 32 lower-case hex digits + `suffix`.
std::optional<std::string_view> id_in(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + 32 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(prefix.size() + 32) != suffix)
    return std::nullopt;
  const auto id = name.substr(prefix.size(), 32);
  return is_id(id) ? std::optional(id) : std::nullopt;
}

void remove_regular(const FolderHandle& folder, const std::string& name) {
  std::error_code ec;
  if (folder.kind(name, ec) == NodeKind::Regular && !ec) folder.remove_file(name, ec);
}

// Removes the regular files `prefix` + id.
void remove_id_files(const FolderHandle& folder, std::string_view prefix) {
  std::error_code ec;
  for (const auto& name : folder.entry_names(ec))
    if (id_in(name, prefix, "")) remove_regular(folder, name);
}

std::vector<std::pair<std::string, FolderHandle>> subfolders(const FolderHandle& folder) {
  std::vector<std::pair<std::string, FolderHandle>> out;
  std::error_code ec;
  for (const auto& name : folder.entry_names(ec)) {
    if (folder.kind(name, ec) != NodeKind::Directory || ec) continue;
    FolderHandle sub = folder.descend(name, ec);
    if (!ec) out.emplace_back(name, std::move(sub));
  }
  return out;
}

// A folder of the data folder and each folder directly inside it.
void sweep_saves_two_levels(const FolderHandle& data, std::string_view name) {
  std::error_code ec;
  const FolderHandle top = data.descend(std::string(name), ec);
  if (ec) return;
  remove_save_leftovers(top);
  for (const auto& [_, sub] : subfolders(top)) remove_save_leftovers(sub);
}

// Where a restore or reset of a backed-up file wrote its temporary file: the record's root and
// the folder of its path below that root.
struct TargetFolder {
  fs::path root;
  fs::path below;
  bool operator<(const TargetFolder& o) const { return std::tie(root, below) < std::tie(o.root, o.below); }
};

std::optional<TargetFolder> record_target_folder(const FolderHandle& folder, const std::string& name) {
  std::error_code ec;
  const platform::FileHandle file = folder.open_file(name, platform::FileAccess::Read, ec);
  if (ec) return std::nullopt;
  const auto text = platform::read_at(file, 0, kRepairRecordLimit + 1, ec);
  if (!text || text->size() > kRepairRecordLimit) return std::nullopt;
  const auto record = read_json_value(*text);
  if (!record || !record->is_object()) return std::nullopt;
  const auto root = record->find("originalRoot");
  const auto path = record->find("path");
  if (root == record->end() || path == record->end() || !root->is_string() || !path->is_string()) return std::nullopt;
  const fs::path root_path = fs::u8path(root->get<std::string>());
  if (!root_path.is_absolute()) return std::nullopt;
  return TargetFolder{root_path, fs::u8path(path->get<std::string>()).parent_path()};
}

// Each owner's backup folder: save leftovers, copies whose record was never written, and the
// target folders its records name.
void sweep_repair_backups(const FolderHandle& data, std::set<TargetFolder>& targets) {
  std::error_code ec;
  const FolderHandle top = data.descend(std::string(kRepairBackupsFolder), ec);
  if (ec) return;
  for (const auto& [_, owner] : subfolders(top)) {
    remove_save_leftovers(owner);
    const auto names = owner.entry_names(ec);
    if (ec) continue;  // an incomplete listing cannot prove a record missing
    const std::set<std::string> present(names.begin(), names.end());
    for (const auto& name : names) {
      if (auto id = id_in(name, "", ".data"); id && !present.count(std::string(*id) + ".json"))
        remove_regular(owner, name);
      else if (id_in(name, "", ".json"))
        if (auto target = record_target_folder(owner, name)) targets.insert(std::move(*target));
    }
  }
}

void sweep_target_folder(const TargetFolder& target) {
  std::error_code ec;
  const FolderHandle root = FolderHandle::open(target.root, ec);
  if (ec) return;
  const FolderHandle folder = root.descend(target.below, ec);
  if (ec) return;
  remove_id_files(folder, kResetPrefix);
  remove_id_files(folder, kRestorePrefix);
}

void sweep_diagnostics_staging(const fs::path& temp_dir) {
  std::error_code ec;
  const FolderHandle temp = FolderHandle::open(temp_dir, ec);
  if (ec) return;
  for (const auto& name : temp.entry_names(ec)) {
    // "qel_diag_<digits>_<id>"
    if (name.rfind(kDiagStagingPrefix, 0) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(kDiagStagingPrefix.size());
    const std::size_t cut = rest.find('_');
    if (cut == 0 || cut == std::string_view::npos || !is_id(rest.substr(cut + 1))) continue;
    if (rest.substr(0, cut).find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code kind_ec;
    if (temp.kind(name, kind_ec) == NodeKind::Directory && !kind_ec) temp.remove_tree(name, kind_ec);
  }
}

void sweep_game_folder(const fs::path& game) {
  std::error_code ec;
  const FolderHandle root = FolderHandle::open(game, ec);
  if (ec) return;
  if (const FolderHandle settings = root.descend("settings", ec); !ec) {
    remove_save_leftovers(settings);  // the join request and owner files
    remove_id_files(settings, kResetPrefix);
  }
  if (const FolderHandle mods = root.descend("mods", ec); !ec) remove_id_files(mods, kRestorePrefix);
  // The helper extension's files.
  for (const char* helper : {"scripts/qel_download_join", "lua/ge/extensions"})
    if (const FolderHandle folder = root.descend(helper, ec); !ec) remove_save_leftovers(folder);
}

}  // namespace

SweepPlaces startup_sweep_places(const fs::path& data_dir) {
  SweepPlaces places{data_dir, platform::temp_dir(), std::nullopt, std::nullopt};
  const nlohmann::json cfg = load_config(ConfigEnv::for_data_dir(data_dir));
  // Downloads go to the configured folder, else to the user's Downloads folder.
  if (const auto& dl = cfg["dlPath"]; dl.is_string() && !dl.get_ref<const std::string&>().empty())
    places.download_folder = fs::u8path(dl.get<std::string>());
  else
    places.download_folder = platform::downloads_dir();
  // Only a configured folder: a detection would look at running games, not at where we wrote.
  if (const auto& mods = cfg["offlineModsPath"]; mods.is_string() && !mods.get_ref<const std::string&>().empty())
    if (auto checked = join::resolve_game_user_folder(cfg)) places.game_user_folder = checked->parent_path();
  return places;
}

void sweep_leftovers(const SweepPlaces& places) {
  std::error_code ec;
  const FolderHandle data = FolderHandle::open(places.data_dir, ec);
  if (!ec) {
    remove_save_leftovers(data);
    for (std::string_view folder : {kAccountsFolder, kRuntimeFolder}) sweep_saves_two_levels(data, folder);
    if (const FolderHandle history = data.descend(std::string(kHistoryFolder), ec); !ec)
      remove_save_leftovers(history);
    std::set<TargetFolder> targets;
    sweep_repair_backups(data, targets);
    for (const auto& target : targets) sweep_target_folder(target);
  }
  sweep_diagnostics_staging(places.temp_dir);
  if (places.game_user_folder) sweep_game_folder(*places.game_user_folder);
  if (places.download_folder) remove_save_leftovers(*places.download_folder);
}

}  // namespace qel
