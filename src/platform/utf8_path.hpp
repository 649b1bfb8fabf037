#pragma once
#include <filesystem>
#include <string>

namespace qel {

// A path as the UTF-8 text the client keeps inside. path.string() converts by the C locale on
// Windows, byte by byte, which garbles every non-ASCII name; the way back is fs::u8path(text).
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qel
