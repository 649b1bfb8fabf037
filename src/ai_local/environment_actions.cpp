#include "ai_local/environment_actions.hpp"

#include <cstdint>
#include <optional>

#include "core/redact.hpp"
#include "core/text_window.hpp"
#include "platform/child_process.hpp"
#include "platform/json_read.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "platform/windows_commands.hpp"

namespace qel {

namespace {

constexpr std::size_t kStreamKept = 65536;
constexpr std::size_t kOutputChars = 12000;
constexpr std::size_t kDeviceOutputLimit = 16000;

// The same JSON shape on every system: os {name, version, memoryKiB, freeMemoryKiB},
// gpu [{Name, DriverVersion, DriverDate}], cpu {Name, NumberOfCores, NumberOfLogicalProcessors}
// (the first processor package). Texts are escaped for JSON here; a value the system does
// not give is null. Only programs of the base system are used, from fixed folders.
constexpr const char* kDeviceScript = R"sh(PATH=/usr/bin:/bin
s() { if [ -n "$1" ]; then printf '"%s"' "$(printf '%s' "$1" | tr -d '\000-\037' | sed 's/[\\"]/\\&/g')"; else printf null; fi; }
n() { case "$1" in ''|*[!0-9]*) printf null;; *) printf '%s' "$1";; esac; }
osr() { [ -r /etc/os-release ] && sed -n "s/^$1=//p" /etc/os-release | head -n 1 | sed 's/^"\(.*\)"$/\1/'; }
mem() { sed -n "s/^$1: *\([0-9]*\) kB$/\1/p" /proc/meminfo | head -n 1; }
cpu() { sed -n "s/^$1[[:space:]]*: *//p" /proc/cpuinfo | head -n 1; }
free=$(mem MemAvailable); [ -n "$free" ] || free=$(mem MemFree)
logical=$(cpu siblings); [ -n "$logical" ] || logical=$(grep -c '^processor' /proc/cpuinfo)
printf '{"os":{"name":%s,"version":%s,"memoryKiB":%s,"freeMemoryKiB":%s},"gpu":[' "$(s "$(osr PRETTY_NAME)")" "$(s "$(osr VERSION_ID)")" "$(n "$(mem MemTotal)")" "$(n "$free")"
sep=
for c in /sys/class/drm/card[0-9]*; do
  case "${c##*/}" in *-*) continue;; esac
  [ -e "$c/device/uevent" ] || continue
  d=$(sed -n 's/^DRIVER=//p' "$c/device/uevent")
  id=$(sed -n 's/^PCI_ID=//p' "$c/device/uevent")
  v=; [ -n "$d" ] && [ -r "/sys/module/$d/version" ] && v=$(cat "/sys/module/$d/version")
  printf '%s{"Name":%s,"DriverVersion":%s,"DriverDate":null}' "$sep" "$(s "${d:-unknown}${id:+ ($id)}")" "$(s "$v")"
  sep=,
done
printf '],"cpu":{"Name":%s,"NumberOfCores":%s,"NumberOfLogicalProcessors":%s}}\n' "$(s "$(cpu 'model name')")" "$(n "$(cpu 'cpu cores')")" "$(n "$logical")"
)sh";

// The same object from Windows PowerShell, one argument exactly as written here.
constexpr const char* kWindowsDeviceScript =
    "$OutputEncoding=[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);$ErrorActionPreference='Stop';"
    "$os=Get-CimInstance Win32_OperatingSystem;$gpu=@(Get-CimInstance Win32_VideoController|Select-Object "
    "Name,DriverVersion,DriverDate);$cpu=Get-CimInstance Win32_Processor|Select-Object -First 1 Name,NumberOfCores,"
    "NumberOfLogicalProcessors;@{os=@{name=$os.Caption;version=$os.Version;memoryKiB=$os.TotalVisibleMemorySize;"
    "freeMemoryKiB=$os.FreePhysicalMemory};gpu=$gpu;cpu=$cpu}|ConvertTo-Json -Depth 5 -Compress";

nlohmann::json unavailable(std::string_view reason) { return {{"available", false}, {"reason", std::string(reason)}}; }

}  // namespace

EnvironmentPrograms linux_environment_programs() {
  EnvironmentPrograms p;
  p.actions = {{"network_info", {"/usr/bin/ip", "address"}}, {"flush_dns", {"/usr/bin/resolvectl", "flush-caches"}}};
  p.device_query = {"/bin/sh", "-c", kDeviceScript};
  return p;
}

EnvironmentPrograms windows_environment_programs(const std::optional<std::filesystem::path>& system_folder,
                                                 const platform::EnvLookup& env) {
  EnvironmentPrograms p;
  if (system_folder) {
    const std::string ipconfig = platform::windows_path_join(*system_folder, "ipconfig.exe");
    p.actions = {{"network_info", {ipconfig}},
                 {"flush_dns", {ipconfig, "/flushdns"}},
                 {"reset_winsock", {platform::windows_path_join(*system_folder, "netsh.exe"), "winsock", "reset"}}};
    p.action_dir = *system_folder;
  } else {
    p.actions = {{"network_info", {}}, {"flush_dns", {}}, {"reset_winsock", {}}};
  }
  std::string windir = env("WINDIR").value_or("");
  if (windir.empty() || !is_valid_utf8(windir)) windir = "C:\\Windows";
  const std::string system32 = platform::windows_path_join(std::string_view(windir), "System32");
  p.device_query = {platform::windows_path_join(std::string_view(system32), platform::kPowerShellInSystemFolder),
                    "-NoProfile", "-NonInteractive", "-Command", kWindowsDeviceScript};
  return p;
}

const EnvironmentPrograms& system_environment_programs() {
  static const EnvironmentPrograms programs =
      platform::kOnWindows ? windows_environment_programs(platform::system_programs_dir(), platform::process_env())
                           : linux_environment_programs();
  return programs;
}

const EnvironmentPrograms& environment_programs(const LocalOperationContext& ctx) {
  return ctx.programs ? *ctx.programs : system_environment_programs();
}

Result<EnvironmentActionInfo> describe_environment_action(std::string_view action, bool windows) {
  if (action == "network_info")
    return EnvironmentActionInfo{windows ? "读取本机网络适配器与 IP 状态（ipconfig），不修改设置。"
                                         : "读取本机网络适配器与 IP 状态（ip address），不修改设置。",
                                 false};
  if (action == "flush_dns")
    return EnvironmentActionInfo{
        windows ? "清除本机 DNS 解析缓存（ipconfig /flushdns）。会影响本机后续域名解析；不会修改 DNS 服务器地址。"
                : "清除本机 DNS 解析缓存（resolvectl flush-caches）。会影响本机后续域名解析；不会修改 DNS 服务器地址。",
        true};
  if (action == "reset_winsock") {
    if (!windows) return Error{std::string(environment_text::kUnsupported)};
    return EnvironmentActionInfo{
        "重置 Windows 网络套接字目录（netsh winsock reset）。会影响本机所有网络程序，可能需要管理员"
        "权限及重启。请先退出游戏并保存其他网络任务。",
        true};
  }
  return Error{std::string(environment_text::kUnknownAction)};
}

Status check_game_for_action(std::string_view action, const LocalOperationContext::GameRunningHook& game_running) {
  if (action != "reset_winsock") return {};
  if (!game_running) return fail("无法确认游戏运行状态");
  auto running = game_running();
  if (!running) return running.take_error();
  if (*running) return fail(std::string(environment_text::kGameRunsForReset));
  return {};
}

std::string decode_oem_output(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text = decode_gbk(bytes);
  if (!text.empty()) return text;
  return lossy_utf8(bytes);
}

Result<nlohmann::json> run_environment_command(const EnvironmentPrograms& programs, std::string_view action,
                                               const std::function<Status()>& keep_going) {
  auto it = programs.actions.find(action);
  if (it == programs.actions.end()) return Error{std::string(environment_text::kUnsupported)};
  if (auto st = keep_going(); !st) return st.take_error();
  if (it->second.empty()) return Error{std::string(environment_text::kNoSystemFolder)};

  platform::ChildOptions options;
  options.argv = it->second;
  options.working_dir = programs.action_dir;
  options.time_limit = programs.action_limit;
  options.poll_period = programs.action_poll;
  options.max_capture = kStreamKept;
  std::optional<std::string> stopped;
  options.keep_going = [&] {
    auto st = keep_going();
    if (!st) stopped = st.error();
    return st.ok();
  };
  auto run = platform::run_child(options);
  if (!run) return Error{std::string(environment_text::kCannotStart)};

  const std::string output = redact_secrets(decode_oem_output(run->out) + decode_oem_output(run->err));
  if (run->cancelled && stopped) return Error{*stopped};
  if (run->timed_out) return Error{std::string(environment_text::kTimedOut)};
  if (run->status_unknown) return Error{std::string(environment_text::kNoExitStatus)};

  // A child ended by a signal reads as the shell would report it.
  const std::int32_t code = run->exited ? run->exit_code : 128 + run->signal;
  const bool completed = code == 0;
  return nlohmann::json{
      {"action", std::string(action)},
      {"completed", completed},
      {"exitCode", code},
      {"message", completed ? "系统命令已执行，仍需检查原问题；网络重置可能需要重启。"
                            : "系统命令未成功，可能缺少管理员权限或受到策略限制；未自动提权。"},
      {"output", first_utf8_chars(output, kOutputChars)},
      {"requiresRestart", action == "reset_winsock" && completed},
  };
}

Result<nlohmann::json> query_device_info(LocalOperationContext& ctx, std::string_view grant, std::uint64_t generation) {
  const EnvironmentPrograms& programs = environment_programs(ctx);
  platform::ChildOptions options;
  options.argv = programs.device_query;
  options.time_limit = programs.device_limit;
  options.poll_period = programs.device_poll;
  // One byte more than the limit is enough to know the output is too long.
  options.max_capture = kDeviceOutputLimit + 1;
  bool stopped = false;
  options.keep_going = [&] {
    stopped = !check_local_grant(ctx, grant, generation).ok();
    return !stopped;
  };
  auto run = platform::run_child(options);
  if (!run) return unavailable("设备查询不可用，仍可检查已授权的游戏路径与日志");
  if (run->cancelled && stopped) return Error{std::string(environment_text::kDeviceStopped)};
  if (run->timed_out) return unavailable("设备信息查询超时");
  if (run->status_unknown) return Error{std::string(environment_text::kDeviceFailed)};
  if (!run->exited || run->exit_code != 0 || run->out.size() > kDeviceOutputLimit)
    return unavailable("系统未提供设备信息");
  if (auto value = read_json_value(run->out)) return *value;
  std::string text = lossy_utf8(run->out);
  std::size_t bom = 0;
  while (text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
  if (auto value = read_json_value(std::string_view(text).substr(bom))) return *value;
  return unavailable("设备信息格式无法识别");
}

}  // namespace qel
