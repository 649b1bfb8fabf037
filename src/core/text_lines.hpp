#pragma once
// Lines of a text that another program wrote, without copying it.
#include <string_view>
#include <vector>

namespace qel {

// Lines split at LF with a CR before it dropped; a last line without LF counts, an empty
// text has none.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace qel
