#pragma once
#include <filesystem>
#include <string>

namespace qel {

// A path as the UTF-8 text the client keeps inside; the way back is fs::u8path(text).
// path.string() converts by the C locale on Windows, byte by byte, which garbles every
// non-ASCII name; there a name the system's own conversion cannot spell gets U+FFFD instead
// of an exception.
#ifdef _WIN32
std::string utf8_text(const std::filesystem::path& path);
#else
inline std::string utf8_text(const std::filesystem::path& path) { return path.native(); }
#endif

}  // namespace qel
