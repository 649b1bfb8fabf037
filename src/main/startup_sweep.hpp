#pragma once
// What runs of the client that were killed or crashed left behind, removed at the next start by
// the instance-lock holder (no other client of this user runs then): the temporary files of
// saves, of configuration resets and of restores, diagnostics staging folders and backup copies
// that no record lists. Only our own name patterns, only in the folders we write to, and every
// folder below a starting point is reached without following a link.
#include <filesystem>
#include <optional>

namespace qel {

struct SweepPlaces {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;
  // The game user folder (holding `mods` and `settings`), when one is known.
  std::optional<std::filesystem::path> game_user_folder;
  // Where downloads go: the configured folder, else the user's Downloads folder.
  std::optional<std::filesystem::path> download_folder;
};

// The places for this user: the data folder given, the temporary folder, the game folder
// that config.json names and the download folder it names (else the Downloads folder).
SweepPlaces startup_sweep_places(const std::filesystem::path& data_dir);

// Never fails: whatever cannot be looked at or removed is left as it is.
void sweep_leftovers(const SweepPlaces& places);

}  // namespace qel
