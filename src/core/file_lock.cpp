#include "core/file_lock.hpp"

#include "core/private_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/os_error.hpp"

namespace qel {

namespace {

LockAttempt try_lock(platform::FileHandle file, const std::error_code& open_ec) {
  LockAttempt attempt;
  if (platform::is_link_refusal(open_ec)) {
    attempt.error = kLinkRefusedText;
    return attempt;
  }
  if (open_ec) {
    attempt.error = "无法访问占用保护文件：" + platform::os_error_text(open_ec);
    return attempt;
  }
  std::error_code ec;
  switch (platform::try_lock_whole_file(file, ec)) {
    case platform::TryLockOutcome::Locked:
      attempt.kind = LockAttempt::Kind::Locked;
      attempt.handle = std::move(file);
      break;
    case platform::TryLockOutcome::HeldByOther: attempt.kind = LockAttempt::Kind::HeldByOther; break;
    case platform::TryLockOutcome::Failed: attempt.error = "无法锁定下载文件：" + platform::os_error_text(ec); break;
  }
  return attempt;
}

}  // namespace

LockAttempt open_and_try_lock(const platform::FolderHandle& folder, std::string_view name) {
  std::error_code ec;
  platform::FileHandle file = platform::open_lock_file(folder, name, ec);
  return try_lock(std::move(file), ec);
}

LockAttempt open_and_try_lock(const std::filesystem::path& path) {
  std::error_code ec;
  platform::FileHandle file = platform::open_lock_file(path, ec);
  return try_lock(std::move(file), ec);
}

}  // namespace qel
