#pragma once
// Whether the game runs and which BeamMP launchers run, from one walk of the process list.
// A walk that did not reach its end, or an entry that looks like the program but cannot be
// checked, is a failure, never "not running".
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "platform/result.hpp"

namespace qel::join {

struct RunningLauncher {
  int pid = 0;
  std::string image_path;
  bool operator==(const RunningLauncher&) const = default;
};

// Image names "BeamMP-Launcher.exe" and, for the Linux build, "BeamMP-Launcher", in any
// ASCII letter case.
bool is_launcher_name(std::string_view image_name);

// True at the first process whose image name begins with "beamng.drive" in any letter case.
Result<bool> game_process_running(const platform::ProcessWalker& walk);
// Every launcher process in walk order.
Result<std::vector<RunningLauncher>> find_running_launcher(const platform::ProcessWalker& walk);

}  // namespace qel::join
