#include "join/processes.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "game_directory/environment.hpp"

namespace qel::join {

namespace {

constexpr std::string_view kGamePrefix = "beamng.drive";
constexpr std::string_view kLauncherFileNames[] = {"beammp-launcher.exe", "beammp-launcher"};

// A process that cannot be opened but whose listed name is a launcher's: which launcher it is
// cannot be checked.
bool may_be_unreadable_launcher(const platform::ProcessTable& table, const platform::ProcessRow& row) {
  const std::string comm = ascii_lower_case(row.comm);
  for (std::string_view name : kLauncherFileNames)
    if (comm == table.comm_of(name)) return true;
  return false;
}

}  // namespace

bool is_launcher_name(std::string_view image_name) { return game_directory::is_launcher_executable_name(image_name); }

Result<bool> game_process_running(const platform::ProcessWalker& walk) {
  auto table = walk();
  if (!table)
    return fail(table.error().no_snapshot ? "无法确认游戏运行状态" : "游戏进程枚举未完成，不能认定游戏已退出");
  for (const auto& row : table->rows) {
    if (row.image_path) {
      if (ascii_lower_case(platform::program_name(*table, row)).starts_with(kGamePrefix)) return true;
    } else if (ascii_lower_case(row.comm).starts_with(kGamePrefix)) {
      // A whole listed name is the game's by its name alone, opened or not (an elevated game).
      if (table->comm_bytes == 0) return true;
      // A cut command name whose executable cannot be read: the game cannot be ruled out.
      return fail("无法确认游戏运行状态");
    }
  }
  return false;
}

Result<std::vector<RunningLauncher>> find_running_launcher(const platform::ProcessWalker& walk) {
  auto table = walk();
  if (!table) return fail(table.error().no_snapshot ? "无法检查启动器进程" : "启动器进程枚举未完成，不能认定已退出");
  struct Seen {
    RunningLauncher launcher;
    int ppid = 0;
  };
  std::vector<Seen> seen;
  for (const auto& row : table->rows) {
    if (!row.image_path) {
      if (!may_be_unreadable_launcher(*table, row)) continue;
      if (row.image_path_unreadable) return fail("无法确认已运行启动器的路径");
      return fail("无法核对已运行启动器的路径，请使用相同权限运行软件或关闭该启动器后重试");
    }
    // The Windows launcher under Wine is known by the program name Wine reports.
    if (is_launcher_name(platform::program_name(*table, row)))
      seen.push_back({{row.pid, platform::program_path(row)}, row.ppid});
  }
  // A launcher starting the game forks first: until the child runs the game it is a copy of
  // its parent, the same launcher, not a second one.
  std::vector<RunningLauncher> out;
  for (const Seen& s : seen) {
    const bool forked_copy = std::any_of(seen.begin(), seen.end(), [&](const Seen& parent) {
      return parent.launcher.pid == s.ppid && parent.launcher.image_path == s.launcher.image_path;
    });
    if (!forked_copy) out.push_back(s.launcher);
  }
  return out;
}

}  // namespace qel::join
