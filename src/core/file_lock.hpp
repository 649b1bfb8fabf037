#pragma once
// One attempt, without waiting, at an exclusive lock of a whole file (instance.lock and
// each download's ".part.lock").
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_handle.hpp"
#include "platform/folder_handle.hpp"

namespace qel {

struct LockAttempt {
  enum class Kind { Locked, HeldByOther, Failed };
  Kind kind = Kind::Failed;
  // Locked: the open handle; the lock lasts while it stays open.
  platform::FileHandle handle;
  // Failed: "无法访问占用保护文件：{e}", "无法锁定下载文件：{e}", or the link refusal when a
  // link stands where the lock file should be.
  std::string error;

  bool locked() const { return kind == Kind::Locked; }
  bool held_by_other() const { return kind == Kind::HeldByOther; }
};

// Opens (creating, never truncating) for reading and writing and tries the lock once. The
// file is reached from its folder without following a link.
LockAttempt open_and_try_lock(const platform::FolderHandle& folder, std::string_view name);
LockAttempt open_and_try_lock(const std::filesystem::path& path);

}  // namespace qel
