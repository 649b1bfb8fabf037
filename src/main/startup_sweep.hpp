#pragma once
// What runs of the client that were killed or crashed left behind, removed at the next start:
// the temporary files of saves, of configuration resets and of restores, diagnostics staging
// folders and backup copies that no record lists. Another process may still be writing (a
// client on a shared temporary folder, or one that reached the data folder some other way), so
// only what a writer that has ended left is taken: each temporary name carries its writer's
// process id and start time. Only our own name patterns, only in the folders we write to, and
// every folder below a starting point is reached without following a link.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel {

struct SweepPlaces {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;
  // The game user folder (holding `mods` and `settings`), when one is known.
  std::optional<std::filesystem::path> game_user_folder;
  // Where downloads go: the configured folder and the user's Downloads folder.
  std::vector<std::filesystem::path> download_folders;
};

// The places for this user: the data folder given, the temporary folder, the game folder
// that config.json names, the download folder it names and the Downloads folder.
SweepPlaces startup_sweep_places(const std::filesystem::path& data_dir);

// Never fails: whatever cannot be looked at or removed is left as it is.
void sweep_leftovers(const SweepPlaces& places);

namespace detail {
// Called, on the sweeping thread, with the temporary folder's listing as the sweep read it,
// before it acts on any name in it: tests make it show what a listing read in pieces while
// exports come and go can show. Nothing is called while none is set.
using StagingListingHook = void (*)(std::vector<std::string>& names);
void set_staging_listing_hook(StagingListingHook hook);
}  // namespace detail

}  // namespace qel
