#include "ai_local/repair_backups.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>
#include <system_error>

#include "core/private_file.hpp"
#include "platform/capped_read.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"
#include "platform/folder_handle.hpp"
#include "platform/json_read.hpp"
#include "platform/read_some.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kCopyChunk = 65536;
constexpr std::uint64_t kMiB = 1048576;
}  // namespace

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
  if (auto it = a.roots.find(root->get<std::string>()); it != a.roots.end() && is_valid_utf8(utf8_text(it->second)))
    granted = utf8_text(it->second);
  std::optional<std::string> original;
  if (auto it = record->find("originalRoot"); it != record->end() && it->is_string()) original = it->get<std::string>();
  if (granted != original) return Error{"备份属于另一个安装目录，请切回原安装；未覆盖当前目录"};
  return *record;
}

Result<platform::FileHandle> create_safety_backup(LocalOperationContext& ctx, const ResolvedTarget& source,
                                                  const platform::FolderHandle& folder, std::string_view name,
                                                  std::string_view grant, std::uint64_t generation) {
  auto in = open_file_guarded(source);
  if (!in) return in.take_error();
  std::error_code ec;
  platform::FileHandle out = folder.open_file(name, platform::FileAccess::CreateNew, ec, platform::kPrivateFileMode);
  if (ec) return Error{"无法创建安全备份文件"};
  // A sweep that took the new file in that moment removes it: it is not ours to remove.
  if (!mark_new_temp(folder, name, out)) return Error{"无法创建安全备份文件"};
  auto fail = [&](std::string sentence) -> Result<platform::FileHandle> {
    out.reset();
    std::error_code ignored;
    folder.remove_file(name, ignored);
    return Error{std::move(sentence)};
  };
  // The copy keeps the source's permission bits, so that a restore gives them back; its owner
  // can always read it.
  const platform::FileStatus from = platform::status_of_handle(*in, ec);
  if (!ec) platform::set_permissions(out, (from.permissions & 0777) | 0400, ec);
  if (ec) return fail("备份写入未完成");
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    if (auto st = check_local_grant(ctx, grant, generation); !st) return fail(st.error());
    const std::size_t n = platform::read_some(*in, buffer.data(), buffer.size(), ec);
    if (ec) return fail("备份读取中断");
    if (n == 0) break;
    platform::write_all(out, std::string_view(buffer.data(), n), ec);
    if (ec) return fail("备份写入未完成");
  }
  platform::flush_to_disk(out, ec);
  if (ec) return fail("备份未写入磁盘");
  return out;
}

std::uint64_t backup_space_required(std::uint64_t target_bytes, std::uint64_t data_bytes, bool same_volume) {
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  const std::uint64_t need = add(target_bytes, kMiB);
  return same_volume ? add(need, data_bytes) : need;
}

Status ensure_free_space(LocalOperationContext& ctx, const fs::path& folder, std::uint64_t required) {
  const auto available = ctx.free_space ? ctx.free_space(folder) : platform::disk_free_bytes(folder);
  if (!available) return Error{"无法确认磁盘空间，未修改文件"};
  if (*available < required) {
    const std::uint64_t mib = required / kMiB + (required % kMiB ? 1 : 0);
    return Error{"磁盘空间不足，至少需要 " + std::to_string(mib) + " MiB；未修改原文件"};
  }
  return {};
}

Result<StagedFile> write_reset_file(LocalOperationContext& ctx, const ResolvedTarget& target) {
  auto id = ctx.new_id ? ctx.new_id() : new_operation_id();
  if (!id) return id.take_error();
  const std::string name = writer_temp_name(kResetTempPrefix, *id);
  std::error_code ec;
  platform::FileHandle out = target.folder.open_file(name, platform::FileAccess::CreateNew, ec, 0644);
  if (ec || !mark_new_temp(target.folder, name, out)) return Error{"无法创建重置临时文件"};
  // The reset file takes the place of the target: it keeps the target's permission bits.
  const platform::FileStatus old = target.folder.status(target.name, ec);
  if (!ec && old.is_regular) platform::set_permissions(out, old.permissions & 0777, ec);
  else ec.clear();
  if (!ec) platform::write_all(out, "{}\n", ec);
  if (!ec) platform::flush_to_disk(out, ec);
  if (ec) {
    out.reset();
    target.folder.remove_file(name, ec);
    return Error{"无法准备重置文件"};
  }
  return StagedFile{name, std::move(out)};
}

}  // namespace qel
