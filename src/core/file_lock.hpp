#pragma once
// One attempt, without waiting, at an exclusive lock of a whole file (instance.lock and
// each download's ".part.lock").
#include <filesystem>
#include <string>

#include "platform/file_handle.hpp"

namespace qel {

struct LockAttempt {
  enum class Kind { Locked, HeldByOther, Failed };
  Kind kind = Kind::Failed;
  // Locked: the open handle; the lock lasts while it stays open.
  platform::FileHandle handle;
  // Failed: "无法访问占用保护文件：{e}" or "无法锁定下载文件：{e}".
  std::string error;

  bool locked() const { return kind == Kind::Locked; }
  bool held_by_other() const { return kind == Kind::HeldByOther; }
};

// Opens (creating, never truncating) for reading and writing and tries the lock once.
LockAttempt open_and_try_lock(const std::filesystem::path& path);

}  // namespace qel
