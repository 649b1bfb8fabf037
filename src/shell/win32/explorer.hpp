#pragma once
// Explorer's command line for showing a folder or a file in its folder. The file is selected,
// never opened or run.
#include <filesystem>
#include <string>
#include <vector>

namespace qel::shell::win32 {

// {explorer.exe under the Windows folder, "<folder>"} or {…, "/select,<file>"}: one argument
// each, quoted as a whole by the child-process runner.
std::vector<std::wstring> explorer_command(const std::filesystem::path& windows_dir,
                                           const std::filesystem::path& target, bool select);

}  // namespace qel::shell::win32
