// Environment actions and the device query, with fixture programs (small sh scripts) in place
// of the system's table; nothing here changes the host.
#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ai_local/environment_actions.hpp"
#include "ai_local/local_access_fixture.hpp"
#include "platform/env.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::TempDir;

#ifndef _WIN32
// The script travels as a single argument, so quoting, redirection and `exec` inside it are the
// shell's business and the code under test sees a plain argument list.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Waits for a file the fixture writes once it runs.
std::string wait_for_file(const fs::path& p) {
  // The shell's redirection creates the file before `echo` fills it, so existence is not enough.
  // The trailing newline shows that the whole line has arrived, and a half-written pid is never
  // returned.
  for (;;) {
    std::string text = testing::read_file(p);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::yield();
  }
}

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
// waited for still exists as a zombie, so ESRCH also shows that it was reaped. `std::stoi` stops
// at the newline that ends the pid line.
bool process_gone(const std::string& pid_line) { return ::kill(std::stoi(pid_line), 0) != 0 && errno == ESRCH; }
#endif

class EnvironmentActions : public testing::LocalAccessTest {
 protected:
  // Each test starts out with a full grant, so a refusal about authorization can only follow a
  // revoke made by the test itself.
  void SetUp() override { grant({}, LocalMode::Full); }
  // This is the check that `run_environment_command` receives. After
  // `revoke_local_authorization(ctx_)` it has to report failure, which the revoke tests rely on
  // both before a start and during a run.
  std::function<Status()> still_valid() { return grant_still_valid(ctx_, grant_, generation_); }
  Result<json> act(const EnvironmentPrograms& programs, const std::string& action) {
    return run_environment_command(programs, action, still_valid());
  }
};

#ifndef _WIN32
TEST_F(EnvironmentActions, OutputIsDecodedRedactedAndCut) {
  EnvironmentPrograms p;
  // The octal escapes are the bytes C4 E3 BA C3, GBK for the two characters expected below. The
  // `big` script writes 70,000 bytes to stdout and 5 to stderr, so a runner that waited for the
  // exit before reading would block forever against a full pipe.
  p.actions = {
      {"network_info", sh("printf '\\304\\343\\272\\303\\n'")},  // GBK
      {"flush_dns", sh("echo 'password: hunter2'; echo done >&2")},
      {"big", sh("yes 'ab cd' | head -c 70000; echo tail >&2")},  // more than a pipe holds
      {"three", sh("echo failing; exit 3")},
  };
  p.action_limit = 60s;
  auto gbk = act(p, "network_info");
  ASSERT_TRUE(gbk) << gbk.error();
  EXPECT_EQ(*gbk, (json{{"action", "network_info"},
                        {"completed", true},
                        {"exitCode", 0},
                        {"message", "系统命令已执行，仍需检查原问题；网络重置可能需要重启。"},
                        {"output", "你好\n"},
                        {"requiresRestart", false}}));
  auto secret = act(p, "flush_dns");
  ASSERT_TRUE(secret) << secret.error();
  // The whole line that holds the password is replaced, its key included, while the harmless line
  // from stderr is kept.
  EXPECT_EQ((*secret)["output"], "[敏感信息已隐藏]\ndone\n");  // stdout, then stderr
  auto big = act(p, "big");
  ASSERT_TRUE(big) << big.error();
  // The 70,005 bytes are cut to 12,000. The text is plain ASCII, so bytes and characters count the
  // same here. Cutting is not a failure: `completed` stays true.
  EXPECT_EQ((*big)["output"].get<std::string>().size(), 12000u);
  EXPECT_EQ((*big)["completed"], true);
  auto three = act(p, "three");
  // A program that ran and exited with 3 still gives a successful Result. The failure is told by
  // `completed` and `exitCode`, and an error is kept for runs that gave no usable exit status.
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ((*three)["completed"], false);
  EXPECT_EQ((*three)["exitCode"], 3);
  EXPECT_EQ((*three)["message"], "系统命令未成功，可能缺少管理员权限或受到策略限制；未自动提权。");
}

TEST_F(EnvironmentActions, NothingOutsideTheTableStartsAndFailuresHaveTheirSentences) {
  // Only the `network_info` script creates this file, so its absence at the end proves that the
  // script never started.
  const fs::path marker = tmp_ / "ran";
  EnvironmentPrograms p;
  // `exec` makes `sleep` take the shell's place, so killing the child ends the sleep itself rather
  // than leaving it behind as an orphan.
  p.actions = {{"network_info", sh("echo ran > '" + marker.string() + "'")},
               {"flush_dns", {"/nonexistent/resolvectl", "flush-caches"}},
               {"slow", sh("exec sleep 30")}};
  p.action_limit = 200ms;
  // `reset_winsock` is a known action elsewhere, but this table has no entry for it. It gets the
  // same answer as `ipconfig`, which is a program name and not an action.
  EXPECT_EQ(act(p, "reset_winsock").error(), "环境操作不受支持");
  EXPECT_EQ(act(p, "ipconfig").error(), "环境操作不受支持");
  EXPECT_EQ(act(p, "flush_dns").error(), "无法执行系统环境工具，请检查权限或策略限制");
  EXPECT_EQ(act(p, "slow").error(), "环境命令超时，已停止等待；系统已执行的部分不会自动回退，请检查输出");
  // A grant that already ended starts nothing.
  revoke_local_authorization(ctx_);
  // The action is in the table and its script would work, so the refusal can only come from the
  // grant check.
  EXPECT_EQ(act(p, "network_info").error(), "本机诊断授权已关闭或已变化，操作已停止");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(EnvironmentActions, ARevokeEndsTheRunningChildAtTheNextPoll) {
  const fs::path pid_file = tmp_ / "pid";
  EnvironmentPrograms p;
  // `$$` is the shell's pid, and `exec` keeps that pid for `sleep`. The file therefore names the
  // very process the runner started and has to kill.
  p.actions = {{"flush_dns", sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30")}};
  // `act` blocks until the child ends, so it runs on a second thread. Waiting for the pid file
  // before revoking makes sure the grant ends during the run and not before the start, which would
  // be the case tested above.
  auto running = std::async(std::launch::async, [&] { return act(p, "flush_dns"); });
  const std::string pid = wait_for_file(pid_file);
  revoke_local_authorization(ctx_);
  auto r = running.get();
  EXPECT_EQ(r.ok() ? r->dump() : r.error(), "本机诊断授权已关闭或已变化，操作已停止");
  // `running.get()` has returned by now, so the kill and the reaping must both be finished before
  // the action gives its answer.
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(EnvironmentActions, AnExitStatusThatCannotBeReadKillsTheChild) {
  // With SIGCHLD ignored the system reaps children itself, so their status is gone.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  // The SIGCHLD setting belongs to the whole process, so the old one is saved. Both runs have to
  // finish before it is put back, and their results are checked only afterwards, when other tests
  // can no longer be affected.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  EnvironmentPrograms p;
  p.actions = {{"network_info", sh("exit 0")}};
  p.device_query = sh("echo '{}'");
  auto action = act(p, "network_info");
  // The device query takes its programs from the context, whereas an action gets its table as an
  // argument.
  ctx_.programs = std::make_shared<EnvironmentPrograms>(p);
  auto device = query_device_info(ctx_, grant_, generation_);
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(action.ok() ? action->dump() : action.error(), "无法确认环境命令退出状态");
  // An unreadable exit status is an error for the device query too, unlike a non-zero exit, which
  // it answers with `available` set to false.
  EXPECT_EQ(device.ok() ? device->dump() : device.error(), "设备查询失败");
}
#endif

TEST(EnvironmentText, ConsoleOutputDecodesAsUtf8ElseGbk) {
  EXPECT_EQ(decode_oem_output("ok 好\n"), "ok 好\n");
  // C4 opens a two-byte UTF-8 sequence, but E3 is not a continuation byte. The text is thus
  // invalid as UTF-8 and is read as GBK.
  EXPECT_EQ(decode_oem_output("\xC4\xE3\xBA\xC3"), "你好");
  EXPECT_EQ(decode_oem_output(""), "");
}

// A Winsock reset cuts the running game's connection to its server: it waits for the game to
// close, and a probe that cannot tell refuses with its own sentence. The other actions never ask.
TEST(EnvironmentGameCheck, OnlyAWinsockResetWaitsForTheGameToClose) {
  struct Case {
    const char* action;
    std::optional<Result<bool>> probe;  // nothing: no probe at all
    std::string outcome;                // "" when the action may run
    bool asked;
  };
  const std::string enumeration_broken = "游戏进程枚举未完成，不能认定游戏已退出";
  // The last two rows use probe results that would refuse a reset, so passing shows that these
  // actions do not depend on the game. A reset with no probe is refused just like one whose probe
  // cannot tell.
  const std::vector<Case> cases = {
      {"reset_winsock", Result<bool>(false), "", true},
      {"reset_winsock", Result<bool>(true), "请先关闭游戏，再确认网络重置，以免断开当前服务器", true},
      {"reset_winsock", Result<bool>(fail(enumeration_broken)), enumeration_broken, true},
      {"reset_winsock", Result<bool>(fail("无法确认游戏运行状态")), "无法确认游戏运行状态", true},
      {"reset_winsock", std::nullopt, "无法确认游戏运行状态", false},
      {"flush_dns", Result<bool>(true), "", false},
      {"network_info", Result<bool>(fail(enumeration_broken)), "", false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // For a row without a probe this hook stays empty, so the check has to test it before calling
    // it.
    LocalOperationContext::GameRunningHook probe;
    if (c.probe)
      probe = [&] {
        asked = true;
        return *c.probe;
      };
    const Status st = check_game_for_action(c.action, probe);
    EXPECT_EQ(st ? std::string() : st.error(), c.outcome) << c.action;
    EXPECT_EQ(asked, c.asked) << c.action;
  }
}

TEST(EnvironmentText, DescriptionsNameTheProgramThatRuns) {
  struct Case {
    const char* action;
    bool windows;
    std::string outcome;
  };
  // Folds the description, the `changes_system` flag and the error into one string, so that each
  // row below can state its full outcome as a single text.
  auto outcome = [](const Result<EnvironmentActionInfo>& r) {
    return r ? r->description + (r->changes_system ? " | changes" : " | reads") : r.error();
  };
  // Two refusals are kept apart: `reset_winsock` is a known action that the non-Windows side does
  // not offer, while `format_disk` is unknown on both.
  for (
      const auto& c : std::vector<Case>{
          {"network_info", false, "读取本机网络适配器与 IP 状态（ip address），不修改设置。 | reads"},
          {"flush_dns", false,
           "清除本机 DNS 解析缓存（resolvectl flush-caches）。会影响本机后续域名解析；不会修改 DNS 服务器地址。 | changes"},
          {"reset_winsock", false, "环境操作不受支持"},
          {"format_disk", false, "不支持此环境命令；不能执行任意程序或参数"},
          {"network_info", true, "读取本机网络适配器与 IP 状态（ipconfig），不修改设置。 | reads"},
          {"flush_dns", true,
           "清除本机 DNS 解析缓存（ipconfig /flushdns）。会影响本机后续域名解析；不会修改 DNS 服务器地址。 | changes"},
          {"reset_winsock", true,
           "重置 Windows 网络套接字目录（netsh winsock reset）。会影响本机所有网络程序，可能需要管理员权限及重启。请先退出游戏并保存其他网络任务。 | changes"},
          {"format_disk", true, "不支持此环境命令；不能执行任意程序或参数"},
      })
    EXPECT_EQ(outcome(describe_environment_action(c.action, c.windows)), c.outcome) << c.action << c.windows;
  // The real table runs full paths only, and has a program for each action it describes.
  for (const auto& [action, argv] : system_environment_programs().actions) {
    EXPECT_TRUE(describe_environment_action(action).ok()) << action;
    ASSERT_FALSE(argv.empty()) << action;
    EXPECT_TRUE(std::filesystem::path(argv[0]).is_absolute()) << action;
  }
}

TEST(EnvironmentPrograms, TheWindowsTableRunsSystemFolderProgramsAndPowerShellUnderWindir) {
  // The lookup answers for WINDIR alone. The values tried at the end are unset, empty and a lone
  // FF byte, which is not valid UTF-8; all three lead to the default folder.
  auto env_of = [](std::optional<std::string> windir) {
    return [windir](std::string_view name) { return name == "WINDIR" ? windir : std::nullopt; };
  };
  // The folder is given with a trailing backslash, and the expected paths show that joining adds
  // no second one.
  const auto p = windows_environment_programs(std::filesystem::path("D:\\Win\\System32\\"), env_of("D:\\Win"));
  using Argv = std::vector<std::string>;
  EXPECT_EQ(p.actions.at("network_info"), (Argv{"D:\\Win\\System32\\ipconfig.exe"}));
  EXPECT_EQ(p.actions.at("flush_dns"), (Argv{"D:\\Win\\System32\\ipconfig.exe", "/flushdns"}));
  EXPECT_EQ(p.actions.at("reset_winsock"), (Argv{"D:\\Win\\System32\\netsh.exe", "winsock", "reset"}));
  EXPECT_EQ(p.actions.size(), 3u);
  EXPECT_EQ(p.action_dir, std::filesystem::path("D:\\Win\\System32\\"));
  ASSERT_EQ(p.device_query.size(), 5u);
  EXPECT_EQ(p.device_query[0], "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // Leaves out the program in front and the script at the back, so only the fixed switches are
  // compared.
  EXPECT_EQ(Argv(p.device_query.begin() + 1, p.device_query.end() - 1),
            (Argv{"-NoProfile", "-NonInteractive", "-Command"}));
  const std::string& script = p.device_query.back();
  // The exact length pins the script: an edit that changes its size fails here, even outside the
  // parts checked by text.
  EXPECT_EQ(script.size(), 513u);
  // `rfind` with position 0 can match only at the start, so this is a prefix test. The output
  // encoding has to be set before the script prints anything.
  EXPECT_EQ(script.rfind("$OutputEncoding=[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);", 0), 0u);
  EXPECT_NE(script.find("Get-CimInstance Win32_VideoController|Select-Object Name,DriverVersion,DriverDate"),
            std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  // Without a usable WINDIR the Windows folder is C:\Windows.
  for (auto windir : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("\xff")})
    EXPECT_EQ(windows_environment_programs(std::nullopt, env_of(windir)).device_query[0],
              "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

// Without the system folder nothing is looked up elsewhere: the action fails saying why.
TEST(EnvironmentPrograms, AnUnknownSystemFolderStartsNothing) {
  // Neither the system folder nor any environment variable is known here, yet building the table
  // succeeds. The failure comes only when an action is run.
  const auto p = windows_environment_programs(std::nullopt, [](std::string_view) { return std::nullopt; });
  bool checked = false;
  auto r = run_environment_command(p, "flush_dns", [&]() -> Status {
    checked = true;
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无法确认 Windows 系统程序目录");
  // The grant check is consulted even though the run cannot go ahead, so an ended grant would not
  // be hidden by the missing folder.
  EXPECT_TRUE(checked);
}

#ifndef _WIN32
// The Windows table run for real, its programs played by a fake that answers like them (in
// code page 936, with CR LF line ends, which the redaction makes LF). On Linux each Windows
// path text is one file name, which works the same.
TEST_F(EnvironmentActions, TheWindowsProgramsRunFromTheSystemFolder) {
  // The system folder and WINDIR point to different places, so the run works only if `ipconfig`
  // and `netsh` come from the first and PowerShell from the second.
  const fs::path system = tmp_ / "sys";
  fs::create_directories(system);
  const std::string windir = (tmp_ / "win").string();
  auto programs = std::make_shared<EnvironmentPrograms>(
      windows_environment_programs(system, [&](std::string_view n) -> std::optional<std::string> {
        if (n == "WINDIR") return windir;
        return std::nullopt;
      }));
  const fs::path fake = fs::path(QEL_BINARY_DIR) / "tests" / "fakes" /
                        ("qel_fake_system_tool" + std::string(platform::executable_suffix()));
  // `flush_dns` is left out because it runs the same `ipconfig.exe` as `network_info`, with an
  // extra argument.
  for (const auto& argv :
       {programs->actions.at("network_info"), programs->actions.at("reset_winsock"), programs->device_query}) {
    const fs::path image = fs::u8path(argv[0]);
    fs::create_directories(image.parent_path());
    // Copying keeps the permission bits, so each copy stays executable under its new name.
    fs::copy_file(fake, image, fs::copy_options::overwrite_existing);
  }
  const std::string ok = "系统命令已执行，仍需检查原问题；网络重置可能需要重启。";
  const std::string refused = "系统命令未成功，可能缺少管理员权限或受到策略限制；未自动提权。";
  // The refused reset exits with 1, so it reports `completed` false and asks for no restart, even
  // though it is the action that could need one.
  struct Case {
    const char* action;
    json answer;
  } cases[] = {
      {"network_info",
       {{"action", "network_info"},
        {"completed", true},
        {"exitCode", 0},
        {"message", ok},
        {"output", "Windows IP 配置\n"},
        {"requiresRestart", false}}},
      {"flush_dns",
       {{"action", "flush_dns"},
        {"completed", true},
        {"exitCode", 0},
        {"message", ok},
        {"output", "已成功刷新 DNS 解析缓存。\n"},
        {"requiresRestart", false}}},
      {"reset_winsock",
       {{"action", "reset_winsock"},
        {"completed", false},
        {"exitCode", 1},
        {"message", refused},
        {"output", "请求的操作需要提升。\n"},
        {"requiresRestart", false}}},
  };
  for (const auto& c : cases) {
    auto r = act(*programs, c.action);
    ASSERT_TRUE(r) << c.action << ": " << r.error();
    EXPECT_EQ(*r, c.answer) << c.action;
  }
  ctx_.programs = programs;
  auto device = query_device_info(ctx_, grant_, generation_);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)["os"]["name"], "Fake Windows 11");
  EXPECT_EQ((*device)["cpu"]["NumberOfLogicalProcessors"], 16);
}

class DeviceQuery : public EnvironmentActions {
 protected:
  // Each call installs a fresh table in the context, so no script or limit carries over from an
  // earlier query.
  Result<json> query(const std::string& script, std::chrono::milliseconds limit = 60s) {
    auto p = std::make_shared<EnvironmentPrograms>();
    p->device_query = sh(script);
    p->device_limit = limit;
    ctx_.programs = p;
    return query_device_info(ctx_, grant_, generation_);
  }
};

TEST_F(DeviceQuery, OutputIsTakenAsJsonOrExplained) {
  // Most device failures are a successful Result of this shape, which is why the loop below
  // asserts success even for the broken scripts.
  auto unavailable = [](const char* reason) { return json{{"available", false}, {"reason", reason}}; };
  struct Case {
    const char* what;
    std::string script;
    json answer;
  };
  // The size limit counts raw bytes: two quotes and 15,998 letters make 16,000 and pass, while one
  // letter more is refused outright. Nothing is cut here as it is for actions, since cut JSON
  // could not be parsed. Both leading byte-order marks (EF BB BF twice) are dropped, and valid
  // JSON is discarded when the exit code is not zero.
  const std::vector<Case> cases = {
      {"plain", "echo '{\"os\":{\"name\":\"x\"}}'", {{"os", {{"name", "x"}}}}},
      {"byte-order marks", "printf '\\357\\273\\277\\357\\273\\277{\"a\":1}'", {{"a", 1}}},
      {"not JSON", "echo 'Get-CimInstance : failed'", unavailable("设备信息格式无法识别")},
      {"16,000 bytes", "printf '\"'; head -c 15998 /dev/zero | tr '\\000' a; printf '\"'",
       json(std::string(15998, 'a'))},
      {"16,001 bytes", "printf '\"'; head -c 15999 /dev/zero | tr '\\000' a; printf '\"'",
       unavailable("系统未提供设备信息")},
      {"much more than a pipe holds", "head -c 200000 /dev/zero", unavailable("系统未提供设备信息")},
      {"non-zero exit", "echo '{}'; exit 1", unavailable("系统未提供设备信息")},
  };
  for (const auto& c : cases) {
    auto r = query(c.script);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.answer) << c.what;
  }
  EXPECT_EQ(*query("exec sleep 30", 200ms), unavailable("设备信息查询超时"));
  // This table is built by hand because `query` wraps its script in `/bin/sh`. The shell would
  // start and then exit with an error, which is a different case from a program that cannot be
  // started.
  auto p = std::make_shared<EnvironmentPrograms>();
  p->device_query = {"/nonexistent/sh"};
  ctx_.programs = p;
  EXPECT_EQ(*query_device_info(ctx_, grant_, generation_),
            unavailable("设备查询不可用，仍可检查已授权的游戏路径与日志"));
}

TEST_F(DeviceQuery, ARevokeStopsTheQueryAndItsChild) {
  const fs::path pid_file = tmp_ / "pid";
  // `query` replaces the context's programs on the second thread. The main thread touches the
  // context again only after the pid file shows that the child is running.
  auto running =
      std::async(std::launch::async, [&] { return query("echo $$ > '" + pid_file.string() + "'; exec sleep 30"); });
  const std::string pid = wait_for_file(pid_file);
  revoke_local_authorization(ctx_);
  auto r = running.get();
  // A revoke gives an error, not an `available` false answer, and its sentence differs from the
  // one for actions.
  EXPECT_EQ(r.ok() ? r->dump() : r.error(), "本机授权已关闭，设备检查已停止");
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(DeviceQuery, TheSystemScriptGivesTheDocumentedShape) {
  // With no table in the context the query falls back to the system's own script, so this test
  // reads the real host and can check only the shape of the answer, not its values.
  ctx_.programs = nullptr;
  auto r = query_device_info(ctx_, grant_, generation_);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_object()) << r->dump();
  // An answer holding `available` is the failure form, so the field checks below would make no
  // sense for it.
  ASSERT_FALSE(r->contains("available")) << r->dump();
  const json& os = (*r)["os"];
  for (const char* key : {"name", "version", "memoryKiB", "freeMemoryKiB"}) EXPECT_TRUE(os.contains(key)) << key;
  // The size has to be a JSON integer that is not negative; a number sent as quoted text would
  // fail.
  EXPECT_TRUE(os["memoryKiB"].is_number_unsigned()) << os.dump();
  ASSERT_TRUE((*r)["gpu"].is_array());
  // An empty list passes, so a machine without a graphics device does not fail the test.
  for (const auto& gpu : (*r)["gpu"])
    for (const char* key : {"Name", "DriverVersion", "DriverDate"}) EXPECT_TRUE(gpu.contains(key)) << gpu.dump();
  const json& cpu = (*r)["cpu"];
  for (const char* key : {"Name", "NumberOfCores", "NumberOfLogicalProcessors"}) EXPECT_TRUE(cpu.contains(key)) << key;
  EXPECT_TRUE(cpu["NumberOfLogicalProcessors"].is_number_unsigned()) << cpu.dump();
}
#else

// Stands in for the runs above on Windows, so that the report shows a skip with its reason instead
// of silently lacking them.
TEST(EnvironmentActionRuns, LinuxOnly) {
  GTEST_SKIP() << "Linux only: the runs of fixture programs (/bin/sh scripts, and the fake system tool, which is built "
                  "for Linux only) and the Linux device script";
}
#endif

}  // namespace
}  // namespace qel
