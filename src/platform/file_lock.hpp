#pragma once
// Whole-file exclusive locks that fail at once instead of waiting. Open-file-description
// locks: they also conflict between two opens inside one process, and the system drops
// them when the descriptor is closed or the process dies.
#include <filesystem>
#include <system_error>

#include "platform/file_handle.hpp"
#include "platform/folder_handle.hpp"

namespace qel::platform {

// Opens for reading and writing, creating the file (0600) when missing, never truncating.
// The name is reached from its opened folder; a link or special file there is refused.
FileHandle open_lock_file(const FolderHandle& folder, std::string_view name, std::error_code& ec);
FileHandle open_lock_file(const std::filesystem::path& path, std::error_code& ec);

enum class TryLockOutcome { Locked, HeldByOther, Failed };

// One attempt at an exclusive lock of the whole possible range. On Failed, ec says why.
TryLockOutcome try_lock_whole_file(const FileHandle& file, std::error_code& ec);

}  // namespace qel::platform
