#include "core/file_lock.hpp"

#include "platform/file_lock.hpp"
#include "platform/os_error.hpp"

namespace qel {

LockAttempt open_and_try_lock(const std::filesystem::path& path) {
  LockAttempt attempt;
  std::error_code ec;
  platform::FileHandle file = platform::open_lock_file(path, ec);
  if (ec) {
    attempt.error = "无法访问占用保护文件：" + platform::os_error_text(ec);
    return attempt;
  }
  switch (platform::try_lock_whole_file(file, ec)) {
    case platform::TryLockOutcome::Locked:
      attempt.kind = LockAttempt::Kind::Locked;
      attempt.handle = std::move(file);
      break;
    case platform::TryLockOutcome::HeldByOther:
      attempt.kind = LockAttempt::Kind::HeldByOther;
      break;
    case platform::TryLockOutcome::Failed:
      attempt.error = "无法锁定下载文件：" + platform::os_error_text(ec);
      break;
  }
  return attempt;
}

}  // namespace qel
