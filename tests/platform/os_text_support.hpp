#pragma once
// The system's own words for a missing file, as the client shows them: errno ENOENT and
// ERROR_FILE_NOT_FOUND share the number 2 but not the text ("No such file or directory" on
// Linux, "File not found." under Wine).
#include <string>

#include "platform/os_error.hpp"

namespace qel::testing {

inline std::string not_found_text() { return platform::os_error_text(2); }

// The start of an absolute path text on this system, for paths that need not exist.
#ifdef _WIN32
inline const std::string kRootText = "C:/";
#else
inline const std::string kRootText = "/";
#endif

}  // namespace qel::testing
