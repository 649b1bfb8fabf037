#include "game_directory/ledger_lock.hpp"

#include "platform/file_lock.hpp"
#include "platform/fs_private.hpp"

namespace qel::game_directory {

namespace {

std::mutex& in_process_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<LedgerLock> LedgerLock::acquire(const std::filesystem::path& data_dir) {
  return lock_file(data_dir, std::unique_lock<std::mutex>(in_process_mutex()));
}

Result<LedgerLock> LedgerLock::try_acquire(const std::filesystem::path& data_dir) {
  std::unique_lock<std::mutex> held(in_process_mutex(), std::try_to_lock);
  if (!held.owns_lock()) return fail(kLedgerBusySentence);
  return lock_file(data_dir, std::move(held));
}

Result<LedgerLock> LedgerLock::lock_file(const std::filesystem::path& data_dir, std::unique_lock<std::mutex> held) {
  std::error_code ec;
  platform::create_dirs(data_dir, platform::kPrivateDirMode, ec);
  if (ec) return fail("无法准备本机目录验证记录");
  const auto lock_path = data_dir / kLedgerLockName;
  const auto kind = platform::node_kind_nofollow(lock_path, ec);
  if (ec || (kind != platform::NodeKind::Missing && kind != platform::NodeKind::Regular))
    return fail("目录验证锁不是普通文件，已停止操作");
  platform::FileHandle file = platform::open_lock_file(lock_path, ec);
  if (ec) return fail(kLedgerBusySentence);
  if (platform::try_lock_whole_file(file, ec) != platform::TryLockOutcome::Locked) return fail(kLedgerBusySentence);
  return LedgerLock(std::move(held), std::move(file));
}

}  // namespace qel::game_directory
