#pragma once
// Opening a file for appending (logs): created private when missing; every write lands at
// the end, also when another process appends at the same time.
#include <filesystem>
#include <system_error>

#include "platform/file_handle.hpp"

namespace qel::platform {

// Opens or creates the file for appending; a new file gets `mode` (the umask may take more
// away; on Windows a private mode gives the owner-only access list).
FileHandle open_append(const std::filesystem::path& p, unsigned mode, std::error_code& ec);

}  // namespace qel::platform
