#pragma once
// One read from an open file, retried when a signal interrupts it.
#include <cstddef>
#include <system_error>

#include "platform/file_handle.hpp"

namespace qel::platform {

// Bytes read into `buffer` (at most `size`); 0 at the end of the file or on an error (ec set).
std::size_t read_some(const FileHandle& f, char* buffer, std::size_t size, std::error_code& ec);

}  // namespace qel::platform
