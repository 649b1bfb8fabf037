#pragma once
// The network environment actions the assistant may ask for, and the read-only device query:
// fixed programs from a fixed table, run by full path with fixed arguments, never a program
// or an argument the assistant chose.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"

namespace qel {

// What the actions and the device query run, and for how long (tests bring their own).
struct EnvironmentPrograms {
  // Action name to argv; argv[0] is a full path, never looked up. An empty argv: the folder
  // of the system's programs is unknown, and the action fails saying so.
  std::map<std::string, std::vector<std::string>, std::less<>> actions;
  // The actions' current folder.
  std::filesystem::path action_dir{"/"};
  std::chrono::milliseconds action_limit{45000};
  std::chrono::milliseconds action_poll{30};
  std::vector<std::string> device_query;
  std::chrono::milliseconds device_limit{12000};
  std::chrono::milliseconds device_poll{25};
};

// This system's table: the Windows one on Windows, the Linux one elsewhere.
const EnvironmentPrograms& system_environment_programs();
// network_info: /usr/bin/ip address; flush_dns: /usr/bin/resolvectl flush-caches; the device
// query: one fixed sh script over /etc/os-release, /proc and /sys/class/drm.
EnvironmentPrograms linux_environment_programs();
// ipconfig.exe, "ipconfig.exe /flushdns" and "netsh.exe winsock reset" from the system folder,
// which is also their current folder; the device query: Windows PowerShell under %WINDIR%
// (C:\Windows when unset or not valid Unicode) with one fixed CIM query script.
EnvironmentPrograms windows_environment_programs(const std::optional<std::filesystem::path>& system_folder,
                                                 const platform::EnvLookup& env);
// The context's own table, or the system's.
const EnvironmentPrograms& environment_programs(const LocalOperationContext& ctx);

struct EnvironmentActionInfo {
  std::string description;
  bool changes_system = false;  // needs the user's confirmation
};

namespace environment_text {
inline constexpr std::string_view kUnknownAction = "不支持此环境命令；不能执行任意程序或参数";
inline constexpr std::string_view kUnsupported = "环境操作不受支持";
inline constexpr std::string_view kNoSystemFolder = "无法确认 Windows 系统程序目录";
inline constexpr std::string_view kCannotStart = "无法执行系统环境工具，请检查权限或策略限制";
inline constexpr std::string_view kTimedOut = "环境命令超时，已停止等待；系统已执行的部分不会自动回退，请检查输出";
inline constexpr std::string_view kNoExitStatus = "无法确认环境命令退出状态";
inline constexpr std::string_view kDeviceStopped = "本机授权已关闭，设备检查已停止";
inline constexpr std::string_view kDeviceFailed = "设备查询失败";
inline constexpr std::string_view kGameRunsForReset = "请先关闭游戏，再确认网络重置，以免断开当前服务器";
}  // namespace environment_text

// The card text of an action and whether it changes the system, naming the program that runs
// on this system (or on Windows when `windows` says so). reset_winsock runs only on Windows:
// elsewhere it answers kUnsupported.
Result<EnvironmentActionInfo> describe_environment_action(std::string_view action, bool windows = platform::kOnWindows);

// Before a confirmed action runs: a Winsock reset cuts every connection of the machine, the
// running game's to its server too, so it waits until the game is closed; a probe that
// cannot tell refuses with its own sentence. The other actions never ask.
Status check_game_for_action(std::string_view action, const LocalOperationContext::GameRunningHook& game_running);

// Runs one action of `programs` with both output streams drained (at most 64 KiB each kept),
// `keep_going` asked before the start and at every poll. Answers {action, completed, exitCode,
// message, output, requiresRestart}; a non-zero exit is an answer, not a failure.
Result<nlohmann::json> run_environment_command(const EnvironmentPrograms& programs, std::string_view action,
                                               const std::function<Status()>& keep_going);

// The device object {os, gpu, cpu}, or {available: false, reason}; fails only when the grant
// ends while it runs (the child is killed) or its exit status cannot be read.
Result<nlohmann::json> query_device_info(LocalOperationContext& ctx, std::string_view grant, std::uint64_t generation);

// UTF-8 when the bytes are valid UTF-8, else GBK (the console code page of the Chinese
// systems the client is made for), else UTF-8 with malformed parts replaced.
std::string decode_oem_output(std::string_view bytes);

}  // namespace qel
