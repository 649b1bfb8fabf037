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

// The mark of a live writer on a file it owns (a temporary file, the lock file of a staging
// folder): one attempt at a lock of one byte far past any content, so that nobody's reading is
// ever held up (Windows' locks bar reading what they cover). The writer takes it exclusive
// (the handle open for writing) and holds it for as long as the file is its own; whoever wants
// to know whether a writer still lives takes it shared (reading is enough): that fails while
// the writer holds it, and a writer's attempt fails while it is held so. Unlike a process id,
// it tells across process namespaces.
TryLockOutcome try_mark_owner(const FileHandle& file, bool exclusive, std::error_code& ec);

}  // namespace qel::platform
