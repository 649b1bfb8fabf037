/*
 * Puts Windows paths and arguments together as plain strings, with no system call.
 * explorer_command gets its program path from the path overload of windows_path_join, which turns
 * the folder into UTF-8 and hands it to the text overload.
 */
#include "platform/windows_commands.hpp"

#include "platform/utf8_path.hpp"

namespace qel::platform {

std::string windows_path_join(std::string_view folder, std::string_view rest) {
  // Without this an empty folder would give "\rest", a path from the drive's root instead of a
  // relative one.
  if (folder.empty()) return std::string(rest);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
  return std::string(folder) + "\\" + std::string(rest);
}

std::string windows_path_join(const std::filesystem::path& folder, std::string_view rest) {
  const std::string text = utf8_text(folder);
  // A std::string converts to both string_view and path, so the explicit view is what selects the
  // text overload.
  return windows_path_join(std::string_view(text), rest);
}

std::string powershell_escape_quotes(std::string_view text) {
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool quote = false;
    for (auto q : kQuotes) {
      // Compares whole UTF-8 sequences, so a three-byte quote is doubled as a unit: "it's" becomes
      // "it''s".
      if (text.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        quote = true;
        break;
      }
    }
    if (!quote) out.push_back(text[i++]);
  }
  return out;
}

std::vector<std::string> explorer_command(const std::filesystem::path& windows_folder, std::string_view path,
                                          ExplorerAction action) {
  std::string explorer = windows_path_join(windows_folder, "explorer.exe");
  switch (action) {
    case ExplorerAction::Open: return {std::move(explorer), std::string(path)};
    case ExplorerAction::Select: return {std::move(explorer), "/select,", std::string(path)};
    case ExplorerAction::SelectAsOneArgument: break;
  }
  return {std::move(explorer), "/select," + std::string(path)};
}

}  // namespace qel::platform
