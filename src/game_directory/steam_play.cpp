#include "game_directory/steam_play.hpp"

#include <algorithm>

#include "core/text_lines.hpp"
#include "game_directory/paths.hpp"
#include "platform/capped_read.hpp"
#include "platform/known_folders.hpp"
#include "core/ascii.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace fs = std::filesystem;

namespace {

// The quoted tokens of a VDF text; what stands outside quotes (braces, blanks) only separates.
std::vector<std::string> quoted_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::string token;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      token.push_back(text[i]);
    }
    out.push_back(std::move(token));
  }
  return out;
}

void add_existing(std::vector<path>& out, const path& folder) {
  if (!is_directory_path(folder)) return;
  auto canonical = canonical_path(folder);
  if (canonical && std::find(out.begin(), out.end(), *canonical) == out.end()) out.push_back(*canonical);
}

}  // namespace

std::vector<std::string> library_paths_in_vdf(std::string_view text) {
  const auto tokens = quoted_tokens(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (ascii_iequals(tokens[i], "path")) out.push_back(tokens[++i]);
  }
  return out;
}

std::vector<path> steam_libraries(const platform::EnvLookup& env) {
  std::vector<path> roots;
  if (auto data = platform::local_app_data_dir(env)) add_existing(roots, *data / "Steam");
  if (auto home = platform::home_dir(env)) {
    add_existing(roots, *home / ".local/share/Steam");
    add_existing(roots, *home / ".steam/steam");
    add_existing(roots, *home / ".steam/root");
    add_existing(roots, *home / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
    add_existing(roots, *home / ".var/app/com.valvesoftware.Steam/data/Steam");
  }
  std::vector<path> libraries = roots;
  for (const path& root : roots) {
    for (const char* vdf : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
      const auto text = platform::read_capped_file(root / vdf, kLibraryFoldersCap);
      if (!text) continue;
      for (const std::string& library : library_paths_in_vdf(*text)) {
        if (is_absolute_path_text(library)) add_existing(libraries, std::filesystem::u8path(library));
      }
    }
  }
  return libraries;
}

std::vector<ProtonPrefix> proton_prefixes(const platform::EnvLookup& env) {
  std::vector<ProtonPrefix> out;
  for (const path& library : steam_libraries(env)) {
    const path prefix = library / "steamapps/compatdata" / std::string(kGameSteamAppId) / "pfx";
    const path user = prefix / "drive_c/users/steamuser";
    if (!is_directory_path(user / "AppData/Local")) continue;
    ProtonPrefix found{prefix, user / "AppData/Local", user / "Documents"};
    if (std::find(out.begin(), out.end(), found) == out.end()) out.push_back(std::move(found));
  }
  return out;
}

std::vector<std::string> lutris_prefixes_in_yaml(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    std::string trimmed = trim_unicode_space(line);
    if (!trimmed.starts_with("prefix:")) continue;
    std::string value = trim_unicode_space(std::string_view(trimmed).substr(7));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

namespace {

constexpr std::size_t kLutrisGameFileCap = 262144;

// The users' folders of a prefix ("steamuser" under Proton, the Linux user's name under plain
// Wine).
void add_prefix_users(std::vector<WinePrefix>& out, PrefixKind kind, const path& prefix, const path& place) {
  std::error_code ec;
  for (fs::directory_iterator it(prefix / "drive_c/users", ec), end; !ec && it != end; it.increment(ec)) {
    const path user = it->path();
    if (user.filename() == "Public" || !is_directory_path(user)) continue;
    const path local = user / "AppData/Local";
    WinePrefix found{kind, prefix, place, local, user / "Documents"};
    if (std::find(out.begin(), out.end(), found) == out.end()) out.push_back(std::move(found));
  }
}

}  // namespace

std::vector<WinePrefix> game_wine_prefixes(const platform::EnvLookup& env) {
  return with_game_folders(all_game_wine_prefixes(env));
}

std::vector<WinePrefix> with_game_folders(std::vector<WinePrefix> places) {
  // Steam keeps a prefix for the game alone; Lutris and Bottles users are the game's where its
  // folders or its launcher's are.
  std::erase_if(places, [](const WinePrefix& p) {
    return p.kind != PrefixKind::SteamPlay && !is_directory_path(p.local_app_data / "BeamNG") &&
           !is_directory_path(p.local_app_data / "BeamNG.drive");
  });
  return places;
}

std::vector<WinePrefix> all_game_wine_prefixes(const platform::EnvLookup& env) {
  std::vector<WinePrefix> out;
  for (const ProtonPrefix& p : proton_prefixes(env))
    out.push_back({PrefixKind::SteamPlay, p.prefix,
                   // <library>/steamapps/compatdata/284160/pfx
                   p.prefix.parent_path().parent_path().parent_path().parent_path(), p.local_app_data, p.documents});
  const auto home = platform::home_dir(env);
  std::vector<path> lutris_games;
  if (auto config = platform::roaming_app_data_dir(env)) lutris_games.push_back(*config / "lutris/games");
  if (auto data = platform::local_app_data_dir(env)) lutris_games.push_back(*data / "lutris/games");
  if (home) {
    lutris_games.push_back(*home / ".var/app/net.lutris.Lutris/config/lutris/games");
    lutris_games.push_back(*home / ".var/app/net.lutris.Lutris/data/lutris/games");
  }
  for (const path& folder : lutris_games) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto text = platform::read_capped_file(it->path(), kLutrisGameFileCap);
      if (!text) continue;
      for (const std::string& value : lutris_prefixes_in_yaml(*text)) {
        if (!is_absolute_path_text(value)) continue;
        if (auto prefix = canonical_path(fs::u8path(value)))
          add_prefix_users(out, PrefixKind::Lutris, *prefix, *prefix);
      }
    }
  }
  std::vector<path> bottle_folders;
  if (auto data = platform::local_app_data_dir(env)) bottle_folders.push_back(*data / "bottles/bottles");
  if (home) bottle_folders.push_back(*home / ".var/app/com.usebottles.bottles/data/bottles/bottles");
  for (const path& folder : bottle_folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto bottle = canonical_path(it->path())) add_prefix_users(out, PrefixKind::Bottles, *bottle, *bottle);
    }
  }
  return out;
}

std::string prefix_label(const WinePrefix& prefix, bool name_the_place) {
  const char* kind = prefix.kind == PrefixKind::SteamPlay ? "Steam Play（Proton"
                     : prefix.kind == PrefixKind::Lutris  ? "Lutris（Wine"
                                                          : "Bottles（Wine";
  if (!name_the_place) return std::string(kind) + "）";
  const std::string place =
      prefix.kind == PrefixKind::Bottles ? utf8_text(prefix.place.filename()) : utf8_text(prefix.place);
  return std::string(kind) + "：" + place + "）";
}

std::optional<path> wine_path_in_prefix(std::string_view text, const path& prefix) {
  const auto letter = text.empty() ? '\0' : text[0];
  const bool drive = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (!drive || text.size() < 3 || text[1] != ':' || (text[2] != '\\' && text[2] != '/')) return std::nullopt;
  path out = prefix / "dosdevices" / std::string{static_cast<char>(letter | 0x20), ':'};
  std::string rest(text.substr(3));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  for (const auto& part : std::filesystem::u8path(rest)) {
    // No way out of the drive through "..": Windows paths of the game never hold one.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= part;
  }
  return out;
}

std::optional<path> wine_prefix_of(const path& folder) {
  for (path p = folder; p.has_relative_path(); p = p.parent_path()) {
    if (p.filename() == "drive_c" && is_directory_path(p.parent_path() / "dosdevices")) return p.parent_path();
  }
  return std::nullopt;
}

}  // namespace qel::game_directory
