#include "main/startup_sweep.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ai_history/history_store.hpp"
#include "ai_local/repair_backups.hpp"
#include "core/ascii.hpp"
#include "core/config.hpp"
#include "core/private_file.hpp"
#include "diagnostics/export_package.hpp"
#include "join/user_folder.hpp"
#include "platform/capped_read.hpp"
#include "platform/error_kinds.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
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
std::atomic<detail::StagingListingHook> g_staging_listing_hook{nullptr};
bool is_id(std::string_view text) { return is_lower_hex_text(text, 32); }

// The id of `name` when it is 32 lower-case hex digits + `suffix`.
std::optional<std::string_view> id_before(std::string_view name, std::string_view suffix) {
  if (name.size() != 32 + suffix.size() || name.substr(32) != suffix || !is_id(name.substr(0, 32))) return std::nullopt;
  return name.substr(0, 32);
}

void remove_regular(const FolderHandle& folder, const std::string& name) {
  std::error_code ec;
  if (folder.kind(name, ec) == NodeKind::Regular && !ec) folder.remove_file(name, ec);
}

// Removes the regular files `prefix` + writer + id whose writer is gone.
void remove_ended_writers_files(const FolderHandle& folder, std::string_view prefix) {
  std::error_code ec;
  for (const auto& name : folder.entry_names(ec))
    if (auto temp = parse_writer_temp_name(name, prefix)) remove_if_writer_gone(folder, name, temp->identity);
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

// Whether a live writer still claims the backup `id` (its record is not yet in place).
bool claimed_by_live_writer(const FolderHandle& folder, std::string_view id, std::error_code& ec) {
  for (const auto& name : folder.entry_names(ec)) {
    auto temp = parse_writer_temp_name(name, kSaveTempPrefix);
    if (!temp || temp->id != id) continue;
    std::error_code open_ec;
    const platform::FileHandle claim = folder.open_file(name, platform::FileAccess::Read, open_ec);
    // A claim gone since the listing: its writer has finished (the record is looked at again).
    if (!open_ec && !temp_writer_gone(claim, temp->identity)) return true;
  }
  return false;
}

// A copy whose record was never written, when no live writer may still write it: no record
// now, no live claim (a writer claims the id before it makes the copy and keeps the claim
// until the record is in place), and still no record after that look.
void remove_unrecorded_copy(const FolderHandle& folder, const std::string& name, std::string_view id) {
  const std::string record = std::string(id) + ".json";
  std::error_code ec;
  if (folder.kind(record, ec) != NodeKind::Missing || ec) return;
  if (claimed_by_live_writer(folder, id, ec) || ec) return;  // an incomplete listing proves nothing
  if (folder.kind(record, ec) != NodeKind::Missing || ec) return;
  remove_regular(folder, name);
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
      if (auto id = id_before(name, ".data"); id && !present.count(std::string(*id) + ".json"))
        remove_unrecorded_copy(owner, name, *id);
      else if (id_before(name, ".json"))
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
  remove_ended_writers_files(folder, kResetTempPrefix);
  remove_ended_writers_files(folder, kRestoreTempPrefix);
}

// The writer identity in an export's staging name "qel_diag_<digits>_<writer>-<id>", with the
// ".lock" of its owner file, or nothing for any other name.
std::optional<WriterTempName> staging_name(std::string_view name, bool lock_file) {
  if (name.rfind(kDiagStagingPrefix, 0) != 0) return std::nullopt;
  if (lock_file != name.ends_with(kDiagStagingLockSuffix)) return std::nullopt;
  if (lock_file) name.remove_suffix(kDiagStagingLockSuffix.size());
  const std::string_view rest = name.substr(kDiagStagingPrefix.size());
  const std::size_t cut = rest.find('_');
  if (cut == 0 || cut == std::string_view::npos) return std::nullopt;
  if (rest.substr(0, cut).find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parse_writer_temp_name(rest.substr(cut + 1), "");
}

// The owner file `owner` of a staging folder, opened to be judged and then deleted with the
// folder: the export's own, or one made here when there is none at this moment. An export
// makes its owner file before its folder and removes it only after the folder is gone, so one
// missing now, whatever an earlier listing showed, means that no export keeping one writes
// there (a client of an older kind keeps none: its process decides then). Refused (ec set)
// while somebody has it open for writing.
platform::FileHandle take_owner_file(const FolderHandle& temp, const std::string& owner, bool& made,
                                     std::error_code& ec) {
  made = false;
  platform::FileHandle file = temp.open_for_deletion(owner, ec);
  if (!platform::is_not_found_error(ec)) return file;
  (void)temp.open_file(owner, platform::FileAccess::CreateNew, ec, platform::kPrivateFileMode);
  if (ec) return {};
  made = true;
  return temp.open_for_deletion(owner, ec);
}

// One export's staging folder and its owner file, judged by what is there when each is taken,
// never by the listing that named them: a listing of a crowded folder is read in pieces, and
// can show a folder without the owner file its export made just before it. The owner file is
// held, marked as judged (temp_writer_gone), from the judgement until the folder is gone.
void sweep_staging(const FolderHandle& temp, const std::string& name, std::string_view identity) {
  const std::string owner = name + std::string(kDiagStagingLockSuffix);
  std::error_code ec;
  const NodeKind kind = temp.kind(name, ec);
  if (ec) return;
  // Stopped after its folder was gone, or before it was made: an export marks its owner file
  // before it makes the folder, so its mark speaks for it from then on.
  if (kind == NodeKind::Missing) {
    remove_if_writer_gone(temp, owner, identity);
    return;
  }
  if (kind != NodeKind::Directory) return;  // a link is never followed, nor ours
  bool made = false;
  const platform::FileHandle owner_file = take_owner_file(temp, owner, made, ec);
  if (ec) return;
  if (!temp_writer_gone(owner_file, identity)) {
    if (made) temp.delete_opened(owner, owner_file, ec);  // nothing of ours left beside another's folder
    return;
  }
  temp.remove_tree(name, ec);
  if (!ec) temp.delete_opened(owner, owner_file, ec);
}

// Exports' staging folders whose writer is gone, and their owner files. A live export holds
// the owner file "<staging>.lock", marked (mark_new_temp), from before its folder exists until
// after the folder is gone: another client sharing the temporary folder, whatever process
// namespace it runs in, keeps its folder.
void sweep_diagnostics_staging(const fs::path& temp_dir) {
  std::error_code ec;
  const FolderHandle temp = FolderHandle::open(temp_dir, ec);
  if (ec) return;
  auto names = temp.entry_names(ec);
  if (ec) return;  // the next start looks again
  if (const auto hook = g_staging_listing_hook.load(std::memory_order_relaxed)) hook(names);
  // Each staging name once, whether the folder, its owner file or both were listed.
  std::set<std::string> stagings;
  for (const auto& name : names) {
    if (staging_name(name, false)) stagings.insert(name);
    else if (staging_name(name, true)) stagings.insert(name.substr(0, name.size() - kDiagStagingLockSuffix.size()));
  }
  for (const auto& name : stagings) sweep_staging(temp, name, staging_name(name, false)->identity);
}

void sweep_game_folder(const fs::path& game) {
  std::error_code ec;
  const FolderHandle root = FolderHandle::open(game, ec);
  if (ec) return;
  if (const FolderHandle settings = root.descend("settings", ec); !ec) {
    remove_save_leftovers(settings);  // the join request and owner files
    remove_ended_writers_files(settings, kResetTempPrefix);
  }
  if (const FolderHandle mods = root.descend("mods", ec); !ec) {
    remove_save_leftovers(mods);  // downloads into the game's mods folder
    remove_ended_writers_files(mods, kRestoreTempPrefix);
  }
  // The helper extension's files.
  for (const char* helper : {"scripts/qel_download_join", "lua/ge/extensions"})
    if (const FolderHandle folder = root.descend(helper, ec); !ec) remove_save_leftovers(folder);
}

}  // namespace

SweepPlaces startup_sweep_places(const fs::path& data_dir) {
  SweepPlaces places{data_dir, platform::temp_dir(), std::nullopt, {}};
  const nlohmann::json cfg = load_config(ConfigEnv::for_data_dir(data_dir));
  // Downloads go to the configured folder; some (those without a configured folder) still go
  // to the user's Downloads folder.
  if (const auto& dl = cfg["dlPath"]; dl.is_string() && !dl.get_ref<const std::string&>().empty())
    places.download_folders.push_back(fs::u8path(dl.get<std::string>()));
  if (auto fallback = platform::downloads_dir();
      fallback && std::find(places.download_folders.begin(), places.download_folders.end(), *fallback) ==
                      places.download_folders.end())
    places.download_folders.push_back(std::move(*fallback));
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
    if (const FolderHandle history = data.descend(std::string(kHistoryFolder), ec); !ec) remove_save_leftovers(history);
    std::set<TargetFolder> targets;
    sweep_repair_backups(data, targets);
    for (const auto& target : targets) sweep_target_folder(target);
  }
  sweep_diagnostics_staging(places.temp_dir);
  if (places.game_user_folder) sweep_game_folder(*places.game_user_folder);
  for (const auto& folder : places.download_folders) remove_save_leftovers(folder);
}

void detail::set_staging_listing_hook(StagingListingHook hook) {
  g_staging_listing_hook.store(hook, std::memory_order_relaxed);
}

}  // namespace qel
