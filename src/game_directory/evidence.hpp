#pragma once
// Bounded readers of what the game, its launcher and earlier game versions leave behind:
// key = value files, the game log, folder-migration shortcuts and user-folder layouts. None
// of them writes or reports an error: whatever cannot be read safely is "nothing". Files are
// opened without following a link and must be regular files with one name.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::game_directory {

using std::filesystem::path;

inline constexpr std::size_t kIniCap = 131072;
inline constexpr std::size_t kLogPart = 65536;
inline constexpr std::size_t kMigrationRecordCap = 65536;
inline constexpr int kMaxWalkDepth = 9;

// The first non-empty value of `key = value` (key case-sensitive, quotes stripped; lines
// starting with ";" or "#" are comments).
std::optional<std::string> ini_value(std::string_view text, std::string_view key);

// The first non-empty value of a line beginning "version" (no "=" required, quotes kept), as
// the pages are told the game's version.
std::string ini_version(std::string_view text);

// The first and last 64 KiB of a log (the whole file up to 128 KiB), as UTF-8 with invalid
// bytes replaced.
std::optional<std::string> read_log_head_and_tail(const path& p);

// Whether one of the first 1,000 lines names `folder` as the game's user path.
bool log_names_user_folder(std::string_view log_text, const path& folder);

// The mods folder that a user-folder layout at `folder` implies.
std::optional<path> find_layout_mods_folder(const path& folder, std::string_view version);

// Follows "moved here.lnk" migration records from `start`. `budget` (folder visits) and
// `visited` are shared by every level of one walk; the first call passes depth 0.
std::optional<path> walk_user_folders(const path& start, std::string_view version, int& budget, std::set<path>& visited,
                                      int depth);

// Appends the text (trimmed of NUL, blanks and quotes) when it looks like a path: a drive
// letter with ":\" or ":/", "..\", ".\", or "/" at the start, at least 4 bytes.
void push_path_like_text(std::vector<std::string>& texts, std::string_view text);

// Full paths of the entries among the folder's first 64 whose names look like game versions
// ("0." then digits and dots), in listing order.
std::vector<path> list_version_folders(const path& folder);

}  // namespace qel::game_directory
