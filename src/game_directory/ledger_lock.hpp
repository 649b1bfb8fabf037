#pragma once
// The lock that every read-modify-write of the directory-verification record takes: first a
// mutex of this process, then game-directory-probe-v1.lock in the data folder, locked whole
// and at once (another process holding it is an answer, not a wait). The lock lasts while the
// object lives; the lock file stays in place.
#include <filesystem>
#include <mutex>

#include "platform/file_handle.hpp"
#include "platform/result.hpp"

namespace qel::game_directory {

inline constexpr const char* kLedgerLockName = "game-directory-probe-v1.lock";
inline constexpr const char* kLedgerBusySentence = "另一个下载站进程正在处理目录验证，请稍后重试";

class LedgerLock {
 public:
  // Waits for other holders in this process, never for another process.
  static Result<LedgerLock> acquire(const std::filesystem::path& data_dir);
  // Never waits, not even for this process (for callers on the window's thread).
  static Result<LedgerLock> try_acquire(const std::filesystem::path& data_dir);

  LedgerLock(LedgerLock&&) noexcept = default;
  LedgerLock& operator=(LedgerLock&&) noexcept = default;

 private:
  LedgerLock(std::unique_lock<std::mutex> in_process, platform::FileHandle file)
      : in_process_(std::move(in_process)), file_(std::move(file)) {}
  static Result<LedgerLock> lock_file(const std::filesystem::path& data_dir, std::unique_lock<std::mutex> held);

  // Declared first so that the file lock is released before the mutex.
  std::unique_lock<std::mutex> in_process_;
  platform::FileHandle file_;
};

}  // namespace qel::game_directory
