#include "ai_local/repair_backups.hpp"

#include <optional>
#include <system_error>

#include "platform/capped_read.hpp"
#include "platform/folder_handle.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace fs = std::filesystem;

fs::path repair_backup_folder(LocalOperationContext& ctx) {
  std::string owner;
  {
    std::lock_guard lock(ctx.lock());
    owner = ctx.authorization().owner_uid;
  }
  return ctx.repair_backup_dir() / fs::u8path(owner);
}

namespace {

// The whole record file, opened in its folder without following a link; nothing when it is
// missing, unreadable, not a plain file or longer than the limit.
std::optional<std::string> read_record(const fs::path& folder_path, std::string_view name, bool& too_long) {
  too_long = false;
  std::error_code ec;
  platform::FolderHandle folder = platform::FolderHandle::open(folder_path, ec);
  if (ec) return std::nullopt;
  platform::FileHandle file = folder.open_file(name, platform::FileAccess::Read, ec);
  if (ec) return std::nullopt;
  auto bytes = platform::read_at(file, 0, kRepairRecordLimit + 1, ec);
  if (!bytes) return std::nullopt;
  too_long = bytes->size() > kRepairRecordLimit;
  return bytes;
}

}  // namespace

Result<nlohmann::json> check_repair_backup(LocalOperationContext& ctx, std::string_view backup_id) {
  bool too_long = false;
  auto text = read_record(repair_backup_folder(ctx), std::string(backup_id) + ".json", too_long);
  if (!text) return Error{"当前账号没有此备份"};
  std::optional<nlohmann::json> record = too_long ? std::nullopt : read_json_value(*text);
  if (!record) return Error{"备份记录异常"};

  std::lock_guard lock(ctx.lock());
  const LocalAuthorization& a = ctx.authorization();
  const auto owner = record->is_object() ? record->find("owner") : record->end();
  if (!record->is_object() || owner == record->end() || !owner->is_string() || *owner != a.owner_uid)
    return Error{"备份属于其他账号，拒绝恢复"};
  const auto root = record->find("root");
  if (root == record->end() || !root->is_string()) return Error{"备份根目录异常"};
  std::optional<std::string> granted;
  if (auto it = a.roots.find(root->get<std::string>()); it != a.roots.end() && is_valid_utf8(it->second.string()))
    granted = it->second.string();
  std::optional<std::string> original;
  if (auto it = record->find("originalRoot"); it != record->end() && it->is_string()) original = it->get<std::string>();
  if (granted != original) return Error{"备份属于另一个安装目录，请切回原安装；未覆盖当前目录"};
  return *record;
}

}  // namespace qel
