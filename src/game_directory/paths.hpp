#pragma once
// Path rules for game folders. Two folders are the same when their canonical paths are equal:
// byte for byte on Linux (names are case sensitive), in comparison form on Windows. The
// comparison form of Windows path text stays a pure rule of its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace qel::game_directory {

using std::filesystem::path;

// Windows path text in comparison form: leading "\\?\" runs removed, "\" turned into "/",
// trailing "/" removed, lower case by the full Unicode rules; invalid UTF-8 becomes U+FFFD.
std::string normalize_path_text(std::string_view text);

// A path's identity on this system, for records that must tell installations apart (probe
// attempts, fingerprints): normalize_path_text where names ignore letter case; here the path
// as it is (valid UTF-8, no trailing "/"), so /x/Game and /x/game stay two roots.
std::string path_identity_text(std::string_view text);

// The name of a game's mods folder: "mods", in any ASCII letter case only where the file
// system ignores case (here Mods is another folder, which the game never reads).
bool is_mods_folder_name(std::string_view name);

// An absolute path starts with "/" on Linux; on Windows it is a drive path with its root
// (C:\ or C:/) or a UNC or verbatim path (\\server\share, \\?\C:\).
bool is_absolute_path_text(std::string_view text, bool windows = platform::kOnWindows);

// All links resolved (on Windows junctions too, by the final path of the opened folder or
// file); nothing when the path does not exist or cannot be resolved.
std::optional<path> canonical_path(const path& p);

// Both exist and resolve to the same canonical path.
bool paths_equal(const path& a, const path& b);

// Links followed.
bool is_directory_path(const path& p);
bool is_regular_file_path(const path& p);

}  // namespace qel::game_directory
