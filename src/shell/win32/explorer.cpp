/*
 * Builds the argument list that makes Explorer open a folder or select a file, with forward
 * slashes turned into backslashes because Explorer marks its switches with a slash.
 */
#include "shell/win32/explorer.hpp"

namespace qel::shell::win32 {

std::vector<std::wstring> explorer_command(const std::filesystem::path& windows_dir,
                                           const std::filesystem::path& target, bool select) {
  const std::wstring exe = (windows_dir / L"explorer.exe").native();
  std::wstring where = target.native();
  for (wchar_t& c : where)
    if (c == L'/') c = L'\\';
  if (select) return {exe, L"/select," + where};
  return {exe, where};
}

}  // namespace qel::shell::win32
