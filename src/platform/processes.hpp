#pragma once
// Other processes of the system: a listing by executable name and start times.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::platform {

struct ProcessEntry {
  int pid = 0;
  // Base name of /proc/<pid>/exe (not comm, which is cut at 15 bytes); empty when unreadable.
  std::string exe_name;
};

std::vector<ProcessEntry> list_processes();
// Start time in clock ticks after boot (/proc/<pid>/stat field 22); nothing when gone.
std::optional<std::uint64_t> process_start_ticks(int pid);
bool process_alive(int pid);

}  // namespace qel::platform
