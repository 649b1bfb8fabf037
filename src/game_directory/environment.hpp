#pragma once
// Where the current user's known folders lie and which game instances run right now.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/processes.hpp"
#include "platform/result.hpp"

namespace qel::game_directory {

using std::filesystem::path;

struct GameProcess {
  path image_path;
  std::uint64_t started = 0;  // Unix seconds
  std::uint32_t pid = 0;
  bool operator==(const GameProcess&) const = default;
};

struct GameEnvironment {
  path local_app_data;
  // One entry per root instance, in the order of the process list; empty when the scan failed.
  std::vector<GameProcess> processes;
  std::optional<path> documents;
  bool process_scan_failed = false;
  // The programs of the BeamMP launchers that run, as the process list reports them (for the
  // Windows launcher under Wine its Windows path); empty when the scan failed.
  std::vector<std::string> launchers;
};

// The current user's known folders that the game's user folders lie under.
struct KnownFolders {
  std::optional<path> local_app_data;
  std::optional<path> documents;
};

// The system's answer: the shell's known folders on Windows, their stand-ins on Linux.
KnownFolders system_known_folders(const platform::EnvLookup& env = platform::process_env());

inline constexpr std::size_t kMaxGameProcesses = 128;

// Whether an executable's file name is one of the game's.
bool is_game_executable_name(std::string_view file_name);
// Whether it is BeamMP's launcher: "BeamMP-Launcher.exe", or the Linux build's
// "BeamMP-Launcher", in any ASCII letter case.
bool is_launcher_executable_name(std::string_view file_name);

// The root game instances of a process table; nothing when the table cannot prove which game
// processes run (too many, a parent cycle, no root, or a game process whose program cannot
// be read).
std::optional<std::vector<GameProcess>> find_game_processes(const platform::ProcessTable& table);

// "无法定位当前Windows用户的数据目录" when the local application data folder is unknown; a failed
// process walk only marks the scan as failed.
Result<GameEnvironment> detect_game_environment(const KnownFolders& folders, const platform::ProcessWalker& walk);
// With the system's known folders.
Result<GameEnvironment> detect_game_environment(const platform::EnvLookup& env = platform::process_env(),
                                                const platform::ProcessWalker& walk = platform::walk_processes);

}  // namespace qel::game_directory
