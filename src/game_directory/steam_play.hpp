#pragma once
// Steam Play (Proton): most Linux players run the Windows game under Wine, in the Wine prefix
// Steam keeps for it in each Steam library. The game's user folders then lie inside that
// prefix, and the paths the game and its launcher write are Windows paths of the prefix.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace qel::game_directory {

using std::filesystem::path;

inline constexpr std::string_view kGameSteamAppId = "284160";
inline constexpr std::size_t kLibraryFoldersCap = 1048576;

// The "path" values of a libraryfolders.vdf text, in order, with their escapes undone.
std::vector<std::string> library_paths_in_vdf(std::string_view text);

// Every Steam library of the user: Steam's own folders (~/.local/share/Steam or
// $XDG_DATA_HOME/Steam, ~/.steam/steam, the Flatpak's), then the libraries their
// libraryfolders.vdf lists; each existing folder once, canonical.
std::vector<path> steam_libraries(const platform::EnvLookup& env);

struct ProtonPrefix {
  path prefix;          // <library>/steamapps/compatdata/284160/pfx
  path local_app_data;  // its drive_c/users/steamuser/AppData/Local
  path documents;       // its drive_c/users/steamuser/Documents
  bool operator==(const ProtonPrefix&) const = default;
};
// The game's Wine prefixes that hold a local application data folder, in library order.
std::vector<ProtonPrefix> proton_prefixes(const platform::EnvLookup& env);

// Where else players run the Windows game under Wine: Lutris prefixes (those its game files
// name) and Bottles bottles (the native and the Flatpak's). A prefix counts when one of its
// users' local application data folders holds the game's or its launcher's folder.
enum class PrefixKind { SteamPlay, Lutris, Bottles };
struct WinePrefix {
  PrefixKind kind = PrefixKind::SteamPlay;
  path prefix;
  path place;  // the Steam library, the Lutris prefix or the bottle, as the player knows it
  path local_app_data;
  path documents;
  bool operator==(const WinePrefix&) const = default;
};
// The "prefix:" values of a Lutris game file, in order.
std::vector<std::string> lutris_prefixes_in_yaml(std::string_view text);
// Steam Play prefixes first (in library order), then Lutris, then Bottles; each prefix once.
std::vector<WinePrefix> game_wine_prefixes(const platform::EnvLookup& env);
// The same places, with every user of each Lutris prefix and bottle whether or not the game's
// folders are there: BeamMP's launcher may be installed and opened in a prefix whose game has
// not run yet.
std::vector<WinePrefix> all_game_wine_prefixes(const platform::EnvLookup& env);
// Of those, the ones game_wine_prefixes lists, in the same order.
std::vector<WinePrefix> with_game_folders(std::vector<WinePrefix> places);
// What a candidate's label starts with for a game in that prefix: the kind alone, or with the
// place when several installations are found ("Steam Play（Proton：/run/media/deck/SD）").
std::string prefix_label(const WinePrefix& prefix, bool name_the_place);

// A drive-absolute Windows path ("C:\x\y" or "c:/x/y") inside a Wine prefix: reached through
// the prefix's dosdevices links (prefix/dosdevices/c:/x/y); nothing for any other text.
std::optional<path> wine_path_in_prefix(std::string_view windows_path, const path& prefix);

// The Wine prefix holding `folder` (the folder above a "drive_c" that has "dosdevices" beside
// it); nothing outside a prefix.
std::optional<path> wine_prefix_of(const path& folder);

}  // namespace qel::game_directory
