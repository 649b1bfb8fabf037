#pragma once
// What a name is, without following a link: the one reading of a stat mode on POSIX.
#include <system_error>

#include "platform/fs_private.hpp"

namespace qel::platform {

// `name` relative to the folder `dir_fd` (AT_FDCWD: the current folder, or an absolute path).
// A missing name is Missing without an error.
NodeKind node_kind_at(int dir_fd, const char* name, std::error_code& ec);

}  // namespace qel::platform
