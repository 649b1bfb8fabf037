#pragma once
// Operating-system errors: decided on by kind (std::error_code in the system category),
// shown to people as "message (os error N)".
#include <string>
#include <system_error>

namespace qel::platform {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// The current errno as a system-category error code.
std::error_code last_os_error();

}  // namespace qel::platform
