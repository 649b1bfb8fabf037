#pragma once
// Command lines of Windows programs, as pure text on any host: paths below the system and
// Windows folders, and the Explorer's arguments.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

// A folder (as UTF-8 text, or a path) and a relative Windows path below it as one path text,
// one "\" between them whatever the folder ends with.
std::string windows_path_join(std::string_view folder, std::string_view rest);
std::string windows_path_join(const std::filesystem::path& folder, std::string_view rest);

// Windows PowerShell, below the system folder.
inline constexpr std::string_view kPowerShellInSystemFolder = "WindowsPowerShell\\v1.0\\powershell.exe";

// Text for inside a PowerShell single-quoted literal: every character PowerShell ends such a
// literal with (' and the typographic single quotes U+2018..U+201B) doubled.
std::string powershell_escape_quotes(std::string_view text);

// The Explorer (explorer.exe in the Windows folder) opening a path, or showing it selected in
// its folder: "/select," and the path as two arguments (the page commands), or as one
// "/select,<path>" (the diagnostics export).
enum class ExplorerAction { Open, Select, SelectAsOneArgument };
std::vector<std::string> explorer_command(const std::filesystem::path& windows_folder, std::string_view path,
                                          ExplorerAction action);

}  // namespace qel::platform
