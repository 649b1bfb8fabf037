// Environment actions and the device query, with fixture programs (small sh scripts) in place
// of the system's table; nothing here changes the host.
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ai_local/environment_actions.hpp"
#include "ai_local/local_access_fixture.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::TempDir;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Waits for a file the fixture writes once it runs.
std::string wait_for_file(const fs::path& p) {
  for (;;) {
    std::string text = testing::read_file(p);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::yield();
  }
}

bool process_gone(const std::string& pid_line) {
  return ::kill(std::stoi(pid_line), 0) != 0 && errno == ESRCH;
}

class EnvironmentActions : public testing::LocalAccessTest {
 protected:
  void SetUp() override { grant({}, LocalMode::Full); }
  std::function<Status()> still_valid() { return grant_still_valid(ctx_, grant_, generation_); }
  Result<json> act(const EnvironmentPrograms& programs, const std::string& action) {
    return run_environment_command(programs, action, still_valid());
  }
};

TEST_F(EnvironmentActions, OutputIsDecodedRedactedAndCut) {
  EnvironmentPrograms p;
  p.actions = {
      {"network_info", sh("printf '\\304\\343\\272\\303\\n'")},           // GBK
      {"flush_dns", sh("echo 'password: hunter2'; echo done >&2")},
      {"big", sh("yes 'ab cd' | head -c 70000; echo tail >&2")},  // more than a pipe holds
      {"three", sh("echo failing; exit 3")},
  };
  p.action_limit = 60s;
  auto gbk = act(p, "network_info");
  ASSERT_TRUE(gbk) << gbk.error();
  EXPECT_EQ(*gbk, (json{{"action", "network_info"}, {"completed", true}, {"exitCode", 0},
                        {"message", "系统命令已执行，仍需检查原问题；网络重置可能需要重启。"}, {"output", "你好\n"},
                        {"requiresRestart", false}}));
  auto secret = act(p, "flush_dns");
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ((*secret)["output"], "[敏感信息已隐藏]\ndone\n");  // stdout, then stderr
  auto big = act(p, "big");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["output"].get<std::string>().size(), 12000u);
  EXPECT_EQ((*big)["completed"], true);
  auto three = act(p, "three");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ((*three)["completed"], false);
  EXPECT_EQ((*three)["exitCode"], 3);
  EXPECT_EQ((*three)["message"], "系统命令未成功，可能缺少管理员权限或受到策略限制；未自动提权。");
}

TEST_F(EnvironmentActions, NothingOutsideTheTableStartsAndFailuresHaveTheirSentences) {
  const fs::path marker = tmp_ / "ran";
  EnvironmentPrograms p;
  p.actions = {{"network_info", sh("echo ran > '" + marker.string() + "'")},
               {"flush_dns", {"/nonexistent/resolvectl", "flush-caches"}},
               {"slow", sh("exec sleep 30")}};
  p.action_limit = 200ms;
  EXPECT_EQ(act(p, "reset_winsock").error(), "环境操作不受支持");
  EXPECT_EQ(act(p, "ipconfig").error(), "环境操作不受支持");
  EXPECT_EQ(act(p, "flush_dns").error(), "无法执行系统环境工具，请检查权限或策略限制");
  EXPECT_EQ(act(p, "slow").error(), "环境命令超时，已停止等待；系统已执行的部分不会自动回退，请检查输出");
  // A grant that already ended starts nothing.
  revoke_local_authorization(ctx_);
  EXPECT_EQ(act(p, "network_info").error(), "本机诊断授权已关闭或已变化，操作已停止");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(EnvironmentActions, ARevokeEndsTheRunningChildAtTheNextPoll) {
  const fs::path pid_file = tmp_ / "pid";
  EnvironmentPrograms p;
  p.actions = {{"flush_dns", sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30")}};
  auto running = std::async(std::launch::async, [&] { return act(p, "flush_dns"); });
  const std::string pid = wait_for_file(pid_file);
  revoke_local_authorization(ctx_);
  auto r = running.get();
  EXPECT_EQ(r.ok() ? r->dump() : r.error(), "本机诊断授权已关闭或已变化，操作已停止");
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(EnvironmentActions, AnExitStatusThatCannotBeReadKillsTheChild) {
  // With SIGCHLD ignored the system reaps children itself, so their status is gone.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  EnvironmentPrograms p;
  p.actions = {{"network_info", sh("exit 0")}};
  p.device_query = sh("echo '{}'");
  auto action = act(p, "network_info");
  ctx_.programs = std::make_shared<EnvironmentPrograms>(p);
  auto device = query_device_info(ctx_, grant_, generation_);
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(action.ok() ? action->dump() : action.error(), "无法确认环境命令退出状态");
  EXPECT_EQ(device.ok() ? device->dump() : device.error(), "设备查询失败");
}

TEST(EnvironmentText, ConsoleOutputDecodesAsUtf8ElseGbk) {
  EXPECT_EQ(decode_oem_output("ok 好\n"), "ok 好\n");
  EXPECT_EQ(decode_oem_output("\xC4\xE3\xBA\xC3"), "你好");
  EXPECT_EQ(decode_oem_output(""), "");
}

TEST(EnvironmentText, DescriptionsNameTheProgramThatRuns) {
  struct Case {
    const char* action;
    std::string outcome;
  };
  auto outcome = [](const Result<EnvironmentActionInfo>& r) {
    return r ? r->description + (r->changes_system ? " | changes" : " | reads") : r.error();
  };
  for (const auto& c : std::vector<Case>{
           {"network_info", "读取本机网络适配器与 IP 状态（ip address），不修改设置。 | reads"},
           {"flush_dns", "清除本机 DNS 解析缓存（resolvectl flush-caches）。会影响本机后续域名解析；不会修改 DNS 服务器地址。 | changes"},
           {"reset_winsock", "环境操作不受支持"},
           {"format_disk", "不支持此环境命令；不能执行任意程序或参数"},
       })
    EXPECT_EQ(outcome(describe_environment_action(c.action)), c.outcome) << c.action;
  // The real table runs full paths only.
  for (const auto& [action, argv] : system_environment_programs().actions) EXPECT_EQ(argv[0].front(), '/') << action;
}

class DeviceQuery : public EnvironmentActions {
 protected:
  Result<json> query(const std::string& script, std::chrono::milliseconds limit = 60s) {
    auto p = std::make_shared<EnvironmentPrograms>();
    p->device_query = sh(script);
    p->device_limit = limit;
    ctx_.programs = p;
    return query_device_info(ctx_, grant_, generation_);
  }
};

TEST_F(DeviceQuery, OutputIsTakenAsJsonOrExplained) {
  auto unavailable = [](const char* reason) { return json{{"available", false}, {"reason", reason}}; };
  struct Case {
    const char* what;
    std::string script;
    json answer;
  };
  const std::vector<Case> cases = {
      {"plain", "echo '{\"os\":{\"name\":\"x\"}}'", {{"os", {{"name", "x"}}}}},
      {"byte-order marks", "printf '\\357\\273\\277\\357\\273\\277{\"a\":1}'", {{"a", 1}}},
      {"not JSON", "echo 'Get-CimInstance : failed'", unavailable("设备信息格式无法识别")},
      {"16,000 bytes", "printf '\"'; head -c 15998 /dev/zero | tr '\\000' a; printf '\"'", json(std::string(15998, 'a'))},
      {"16,001 bytes", "printf '\"'; head -c 15999 /dev/zero | tr '\\000' a; printf '\"'", unavailable("系统未提供设备信息")},
      {"much more than a pipe holds", "head -c 200000 /dev/zero", unavailable("系统未提供设备信息")},
      {"non-zero exit", "echo '{}'; exit 1", unavailable("系统未提供设备信息")},
  };
  for (const auto& c : cases) {
    auto r = query(c.script);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.answer) << c.what;
  }
  EXPECT_EQ(*query("exec sleep 30", 200ms), unavailable("设备信息查询超时"));
  auto p = std::make_shared<EnvironmentPrograms>();
  p->device_query = {"/nonexistent/sh"};
  ctx_.programs = p;
  EXPECT_EQ(*query_device_info(ctx_, grant_, generation_), unavailable("设备查询不可用，仍可检查已授权的游戏路径与日志"));
}

TEST_F(DeviceQuery, ARevokeStopsTheQueryAndItsChild) {
  const fs::path pid_file = tmp_ / "pid";
  auto running = std::async(std::launch::async, [&] { return query("echo $$ > '" + pid_file.string() + "'; exec sleep 30"); });
  const std::string pid = wait_for_file(pid_file);
  revoke_local_authorization(ctx_);
  auto r = running.get();
  EXPECT_EQ(r.ok() ? r->dump() : r.error(), "本机授权已关闭，设备检查已停止");
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(DeviceQuery, TheSystemScriptGivesTheDocumentedShape) {
  ctx_.programs = nullptr;
  auto r = query_device_info(ctx_, grant_, generation_);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_object()) << r->dump();
  ASSERT_FALSE(r->contains("available")) << r->dump();
  const json& os = (*r)["os"];
  for (const char* key : {"name", "version", "memoryKiB", "freeMemoryKiB"}) EXPECT_TRUE(os.contains(key)) << key;
  EXPECT_TRUE(os["memoryKiB"].is_number_unsigned()) << os.dump();
  ASSERT_TRUE((*r)["gpu"].is_array());
  for (const auto& gpu : (*r)["gpu"])
    for (const char* key : {"Name", "DriverVersion", "DriverDate"}) EXPECT_TRUE(gpu.contains(key)) << gpu.dump();
  const json& cpu = (*r)["cpu"];
  for (const char* key : {"Name", "NumberOfCores", "NumberOfLogicalProcessors"}) EXPECT_TRUE(cpu.contains(key)) << key;
  EXPECT_TRUE(cpu["NumberOfLogicalProcessors"].is_number_unsigned()) << cpu.dump();
}

}  // namespace
}  // namespace qel
