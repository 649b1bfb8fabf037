#include "join/processes.hpp"
#include "core/ascii.hpp"

namespace qel::join {

namespace {

constexpr std::string_view kGamePrefix = "beamng.drive";
constexpr std::string_view kLauncherComm = "beammp-launcher";  // the kernel's 15-byte cut of both names

}  // namespace

bool is_launcher_name(std::string_view image_name) {
  const std::string lower = ascii_lower_case(image_name);
  return lower == "beammp-launcher.exe" || lower == "beammp-launcher";
}

Result<bool> game_process_running(const platform::ProcessWalker& walk) {
  auto table = walk();
  if (!table) return fail("游戏进程枚举未完成，不能认定游戏已退出");
  for (const auto& row : table->rows) {
    if (row.image_path) {
      if (ascii_lower_case(platform::program_name(row)).starts_with(kGamePrefix)) return true;
    } else if (ascii_lower_case(row.comm).starts_with(kGamePrefix)) {
      // A game process whose executable cannot be read: its presence cannot be ruled out.
      return fail("无法确认游戏运行状态");
    }
  }
  return false;
}

Result<std::vector<RunningLauncher>> find_running_launcher(const platform::ProcessWalker& walk) {
  auto table = walk();
  if (!table) return fail("启动器进程枚举未完成，不能认定已退出");
  std::vector<RunningLauncher> out;
  for (const auto& row : table->rows) {
    if (!row.image_path) {
      if (ascii_lower_case(row.comm) == kLauncherComm)
        return fail("无法核对已运行启动器的路径，请使用相同权限运行软件或关闭该启动器后重试");
      continue;
    }
    // The Windows launcher under Wine is known by the program name Wine reports.
    if (is_launcher_name(platform::program_name(row))) out.push_back({row.pid, platform::program_path(row)});
  }
  return out;
}

}  // namespace qel::join
