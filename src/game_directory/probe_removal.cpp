/*
 * Deletes a probe's script from a game user folder only when the file is provably the recorded
 * one. The removal opens every folder on the way down and keeps the handles, opens the script
 * through the last one, then compares identity and content hash with the record before deleting
 * through that same open file. Any mismatch or failed check before the deletion returns an error
 * and leaves the file in place. The path builders and the identity text serve this sequence.
 */
#include "game_directory/probe_removal.hpp"

#include "core/file_helpers.hpp"
#include "platform/capped_read.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"
#include "platform/processes.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace fs = std::filesystem;

namespace {

// The 100 ns ticks from 1601 to 1970, which move a Unix time onto the FILETIME scale.
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;
constexpr std::size_t kScriptReadCap = 4097;

// Identities are compared as text, so the order and the 32-bit split must not change. An inode of
// 4294967298 becomes "1:2", high half first.
std::string five_numbers(std::uint64_t device, std::uint64_t inode, std::uint64_t birth) {
  auto hi = [](std::uint64_t v) { return std::to_string(v >> 32); };
  auto lo = [](std::uint64_t v) { return std::to_string(v & 0xffffffffull); };
  return std::to_string(device & 0xffffffffull) + ":" + hi(inode) + ":" + lo(inode) + ":" + hi(birth) + ":" + lo(birth);
}

}  // namespace

fs::path probe_directory_path(const Probe& probe) {
  return fs::u8path(probe.root) / "scripts" / (std::string(kProbeFolderPrefix) + probe.token);
}

fs::path probe_script_path(const Probe& probe) { return probe_directory_path(probe) / kProbeScriptName; }

Result<platform::FolderHandle> open_probe_directory(const platform::FolderHandle& parent, const std::string& name) {
  std::error_code ec;
  platform::FolderHandle folder = parent.hold_folder(name, ec);
  if (ec) {
    // A link (or a file where a folder belongs) in the chain.
    if (platform::is_link_refusal(ec) || ec == std::errc::not_a_directory)
      return fail("探针目录异常或含重解析点，未执行清理");
    return fail("无法锁定探针目录；未删除文件");
  }
  // Asked of the held handle rather than the path, so the answer is about the folder that was
  // really opened.
  const platform::FileStatus st = folder.own_status(ec);
  if (ec) return fail("无法验证探针目录");
  if (!st.is_directory) return fail("探针目录异常或含重解析点，未执行清理");
  return folder;
}

// Each folder is opened relative to the one before it: /home/u/scripts yields three handles, for
// home, u and scripts. On success the chain has at least one handle, so callers may use back().
Result<std::vector<platform::FolderHandle>> hold_probe_folder_chain(const fs::path& folder) {
  if (!folder.is_absolute()) return fail("无法锁定探针目录；未删除文件");
  // The volume root is where the walk starts; it is not checked itself.
  std::error_code ec;
  platform::FolderHandle root = platform::FolderHandle::open(folder.root_path(), ec);
  if (ec) return fail("无法锁定探针目录；未删除文件");
  std::vector<platform::FolderHandle> chain;
  for (const auto& part : folder.relative_path()) {
    const std::string name = utf8_text(part);
    if (name.empty() || name == ".") continue;
    // Going up would leave the folders already held, so such a path is refused rather than
    // resolved.
    if (name == "..") return fail("探针目录异常或含重解析点，未执行清理");
    auto next = open_probe_directory(chain.empty() ? root : chain.back(), name);
    if (!next) return next.take_error();
    chain.push_back(std::move(*next));
  }
  if (chain.empty()) return fail("无法锁定探针目录；未删除文件");
  return chain;
}

Result<std::string> probe_file_id(const platform::FileHandle& file) {
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail("无法核对探针文件身份");
  if (!st.is_regular || st.link_count != 1) return fail("探针路径出现链接，已停止清理");
  std::uint64_t birth = 0;
  // A missing or pre-1970 birth time stays 0. One second after 1970 gives 10000000 ticks plus the
  // epoch, 116444736010000000.
  if (st.birth_ns > 0) birth = static_cast<std::uint64_t>(st.birth_ns) / 100 + kFiletimeUnixEpoch;
  // Windows gives the 32-bit volume serial; Linux the device's major and minor number in the
  // two halves, folded the way the kernel's own device number keeps them.
  const std::uint64_t device = ((st.device >> 32) << 8) ^ (st.device & 0xffffffffull);
  return five_numbers(device, st.inode, birth);
}

// "Cannot tell" is kept apart from "ended", so a caller never takes an unreadable process for a
// dead one. The start time lets it recognise a reused pid.
Result<OwnerProcessState> owner_process_state(std::uint32_t pid) {
  const platform::ProcessStart start = platform::process_start(static_cast<int>(pid));
  switch (start.lookup) {
    case platform::ProcessLookup::Ended: return OwnerProcessState{};
    case platform::ProcessLookup::Unreadable: return fail("无法确认探针所属进程，保留文件与记录");
    case platform::ProcessLookup::TimesUnreadable: return fail("无法核对探针所属进程身份，未清理文件");
    case platform::ProcessLookup::Running: break;
  }
  return OwnerProcessState{true, start.started_filetime};
}

Status remove_directory_probe(const Probe& probe) {
  const fs::path script = probe_script_path(probe);
  std::error_code ec;
  if (platform::node_kind_nofollow(script, ec) == platform::NodeKind::Missing && !ec)
    return {};  // already gone: nothing to delete
  if (ec) return fail("无法确认探针是否存在，保留记录并停止新增");
  auto chain = hold_probe_folder_chain(probe_directory_path(probe));
  if (!chain) return chain.take_error();
  const platform::FolderHandle& folder = chain->back();

  platform::FileHandle file = folder.open_for_deletion(kProbeScriptName, ec);
  if (ec) return fail("探针被占用，未删除任何文件；请关闭游戏后重试清理");

  auto id = probe_file_id(file);
  if (!id) return id.take_error();
  // A record without a file identity can never match, so its file is kept.
  if (!probe.file_id || *id != *probe.file_id) return fail("探针文件身份已变化，保留原文件并停止新探针");

  auto bytes = platform::read_at(file, 0, kScriptReadCap, ec);
  if (!bytes || ec) return fail("无法检查探针内容");
  if (sha256_hex(*bytes) != probe.hash) return fail("探针内容已变化，保留文件并停止新探针");

  folder.delete_opened(kProbeScriptName, file, ec);
  if (ec) return fail("无法安全移除探针；未尝试其他删除方法");
  // On Windows a deleted file may keep its name until its last handle closes, and the folder would
  // then not count as empty.
  file.reset();

  // The now empty probe folder; one left behind (another file in it) is harmless.
  if (chain->size() >= 2) {
    const std::string name = utf8_text(probe_directory_path(probe).filename());
    platform::FolderHandle probe_folder = std::move(chain->back());
    chain->pop_back();
    probe_folder = {};  // held no longer, or Windows would refuse the removal
    // The error is not looked at: the script is gone, so the removal has succeeded either way.
    chain->back().remove_empty_folder(name, ec);
  }
  return {};
}

}  // namespace qel::game_directory
