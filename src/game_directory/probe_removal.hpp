#pragma once
// Removing a directory probe from a game user folder: exactly the file the client created,
// reached through folders held open from the top without following links, and nothing when
// anything about it is not as recorded. Also the owner-process check of the probe record.
#include <cstdint>
#include <filesystem>
#include <string>

#include "game_directory/ledger.hpp"
#include "platform/file_handle.hpp"
#include "platform/folder_handle.hpp"
#include "platform/result.hpp"

namespace qel::game_directory {

inline constexpr const char* kProbeFolderPrefix = "qel_directory_probe_";
inline constexpr const char* kProbeScriptName = "modScript.lua";

// root/scripts/qel_directory_probe_<token> and the modScript.lua in it.
std::filesystem::path probe_directory_path(const Probe& probe);
std::filesystem::path probe_script_path(const Probe& probe);

// Opens the folder `name` inside the open folder `parent` without following a link and holds
// it (on Windows nobody can delete or move it meanwhile); it must be a plain folder.
Result<platform::FolderHandle> open_probe_directory(const platform::FolderHandle& parent, const std::string& name);
// Every folder of an absolute path below its volume root, opened from the top down without
// following links; the last handle is the folder itself. Held while files below are checked
// and removed.
Result<std::vector<platform::FolderHandle>> hold_probe_folder_chain(const std::filesystem::path& folder);

// "volume:index-high:index-low:birth-high:birth-low" of an open file (birth time on the
// FILETIME scale, 0 where the file system keeps none); a link or a file with another link is
// refused.
Result<std::string> probe_file_id(const platform::FileHandle& file);

struct OwnerProcessState {
  bool running = false;
  std::uint64_t started = 0;  // FILETIME scale; meaningful only while running
};
// An ended process (gone, or a zombie) is not running; a process the system cannot tell about
// is an error.
Result<OwnerProcessState> owner_process_state(std::uint32_t pid);

// Removes the probe's script file and then its empty folder; a file already gone counts as
// removed. Any doubt keeps every file and answers why.
Status remove_directory_probe(const Probe& probe);

}  // namespace qel::game_directory
