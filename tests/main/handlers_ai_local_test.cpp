// The local access commands as the pages reach them: through the dispatcher, with a grant
// context of the test's own and a download folder as the one root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "ai_local/local_authorization.hpp"
#include "ai_local/local_scope.hpp"
#include "context/page_api.hpp"
#include "main/dispatch_support.hpp"
#include "main/dispatcher.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Settlement;

constexpr const char* kStopped = "本机诊断授权已关闭或已变化，操作已停止";

class LocalAccessCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "data");
    fs::create_directories(downloads_);
    testing::write_file(downloads_ / "client.log", "started\n");
    auto n = client_neighbours();
    n.ai_local = std::make_shared<LocalAccess>(ctx_);
    app_ = AppServices::create(tmp_ / "data", n);
    dispatcher_ = std::make_unique<Dispatcher>(app_, build_command_registry());
    app_->account->set_account("10001");
    auto& set = call("set_config", {{"key", "dlPath"}, {"value", downloads_.string()}});
    ASSERT_TRUE(set.ok()) << set.error();
  }
  void TearDown() override {
    dispatcher_.reset();
    app_->runtime->shutdown();
  }
  Settlement& call(const std::string& name, json args) {
    settlements_.push_back(std::make_unique<Settlement>());
    dispatcher_->invoke(testing::make_call(name, std::move(args), *settlements_.back()));
    EXPECT_TRUE(settlements_.back()->wait());
    return *settlements_.back();
  }
  json status() { return call("ai_local_status", json::object()).value(); }
  json enable(const std::optional<std::string>& mode = std::nullopt) {
    json args = {{"enabled", true}, {"scopeIdInput", status()["scopeId"]}};
    if (mode) args["mode"] = *mode;
    auto& s = call("ai_local_set_enabled", args);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.value();
  }
  std::string execute_error(const std::string& grant, const json& request) {
    auto& s = call("ai_local_execute", {{"grant", grant}, {"request", request}});
    return s.ok() ? "answered " + s.value().dump() : s.error();
  }

  testing::TempDir tmp_;
  fs::path downloads_ = tmp_ / "downloads";
  LocalOperationContext ctx_{tmp_ / "data" / "ai-repair-backups"};
  std::shared_ptr<AppServices> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::unique_ptr<Settlement>> settlements_;
};

TEST_F(LocalAccessCommands, StatusShowsTheCandidatesWhileOffAndTheGrantWhileOn) {
  const json candidates = {{"downloads", fs::canonical(downloads_).string()}};
  const std::string scope = local_scope_id({{"downloads", fs::canonical(downloads_)}});
  const json off = status();
  EXPECT_EQ(off, (json{{"enabled", false},
                       {"generation", off["generation"]},
                       {"grant", ""},
                       {"mode", "read"},
                       {"roots", candidates},
                       {"scopeId", scope}}));

  const json on = enable();  // no mode: workspace
  EXPECT_EQ(on["mode"], "workspace");
  EXPECT_EQ(on["generation"], off["generation"].get<std::uint64_t>() + 1);
  EXPECT_EQ(on["grant"].get<std::string>().size(), 32u);
  EXPECT_EQ(on["roots"], candidates);
  EXPECT_EQ(on["scopeId"], scope);
  EXPECT_EQ(status(), on);

  // A launcher beside the download folder adds a candidate without any configuration change:
  // the granted roots stay, the scope id is that of the new candidates.
  testing::write_file(tmp_ / "BeamMP-Launcher.exe", "launcher");
  const json later = status();
  EXPECT_EQ(later["roots"], candidates);
  EXPECT_NE(later["scopeId"], scope);
  EXPECT_EQ(later["grant"], on["grant"]);
}

TEST_F(LocalAccessCommands, SwitchingRefusalsChangeNothing) {
  const json on = enable("full");
  const std::uint64_t generation = on["generation"];
  struct Case {
    json args;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{{"enabled", true}, {"scopeIdInput", std::string(64, '0')}}, "授权目录已变化，请重新查看范围"},
      {{{"enabled", true}, {"scopeIdInput", on["scopeId"]}, {"mode", "Full"}}, "未知本机权限模式"},
      {{{"enabled", false}, {"scopeIdInput", ""}, {"mode", "admin"}}, "未知本机权限模式"},
  };
  for (const auto& c : cases) {
    auto& s = call("ai_local_set_enabled", c.args);
    EXPECT_EQ(s.error(), c.sentence) << c.args.dump();
  }
  auto& wrong = call("ai_local_revoke", {{"grant", std::string(32, 'a')}});
  EXPECT_TRUE(wrong.ok());
  EXPECT_EQ(wrong.value(), nullptr);
  EXPECT_EQ(status(), on);
  EXPECT_EQ(status()["generation"], generation);

  auto& revoked = call("ai_local_revoke", {{"grant", on["grant"]}});
  EXPECT_EQ(revoked.value(), nullptr);
  EXPECT_EQ(status()["enabled"], false);
  EXPECT_EQ(status()["generation"], generation + 1);
}

TEST_F(LocalAccessCommands, SignedOutSwitchingOffWorksAndSwitchingOnDoesNot) {
  const json on = enable();
  app_->account->clear_account();
  auto& refused = call("ai_local_set_enabled", {{"enabled", true}, {"scopeIdInput", on["scopeId"]}});
  EXPECT_EQ(refused.error(), "请先确认下载站登录状态，再使用授权功能");
  const std::uint64_t before = status()["generation"];
  auto& off = call("ai_local_set_enabled", {{"enabled", false}, {"scopeIdInput", ""}, {"mode", "read"}});
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off.value(), (json{{"enabled", false},
                               {"generation", before + 1},
                               {"grant", ""},
                               {"mode", "read"},
                               {"roots", json::object()},
                               {"scopeId", on["scopeId"]}}));
  EXPECT_EQ(execute_error(on["grant"], {{"operation", "list_backups"}}), "请先确认下载站登录状态，再使用授权功能");
}

TEST_F(LocalAccessCommands, ExecuteRunsUnderTheCurrentGrantOfTheSignedInAccount) {
  const json first = enable("read");
  auto& read = call("ai_local_execute",
                    {{"grant", first["grant"]},
                     {"request", {{"operation", "read_file"}, {"root", "downloads"}, {"path", "client.log"}}}});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value()["content"], "started\n");

  call("ai_local_set_enabled", {{"enabled", false}, {"scopeIdInput", ""}, {"mode", "read"}});
  EXPECT_EQ(execute_error(first["grant"], {{"operation", "list_backups"}}), "本机授权所属账号已变化");
  enable("read");
  EXPECT_EQ(execute_error(first["grant"], {{"operation", "list_backups"}}), kStopped);
}

json with(json value, const char* key, json member) {
  value[key] = std::move(member);
  return value;
}

TEST_F(LocalAccessCommands, AMalformedRequestIsRefusedBeforeAnythingRuns) {
  const json on = enable("read");
  const std::string prefix = "命令 ai_local_execute 的参数 request 无效：";
  const json read = {{"operation", "read_file"}, {"root", "downloads"}, {"path", "client.log"}};
  struct Case {
    json request;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{{"root", "downloads"}, {"path", "client.log"}}, "缺少 operation"},
      {{{"operation", nullptr}}, "缺少 operation"},
      {with(read, "extra", 1), "含有不支持的键"},
      {with(read, "offset", -1), "offset 应为非负整数"},
      {with(read, "offset", 1.5), "offset 应为非负整数"},
      {with(read, "offset", "0"), "offset 应为非负整数"},
      {with(read, "path", 7), "path 应为文本"},
      {json::array({read}), "应为对象，实际为列表"},
  };
  for (const auto& c : cases) EXPECT_EQ(execute_error(on["grant"], c.request), prefix + c.detail) << c.request.dump();
  // A control character in the nested path is refused like in any other path argument, in every
  // operation, before anything is looked at.
  testing::write_file(downloads_ / "a\nb.log", "hidden\n");
  for (const char* op : {"read_file", "list_files", "hash_file", "quarantine_file"})
    for (const char* path : {"a\nb.log", "a\x1b.log", "x/\x7f"})
      EXPECT_EQ(execute_error(on["grant"], {{"operation", op}, {"root", "downloads"}, {"path", path}}), "参数无效")
          << op << " " << json(path).dump();
  // Null is absent: the same read goes through.
  auto& ok = call("ai_local_execute", {{"grant", on["grant"]}, {"request", with(read, "query", nullptr)}});
  EXPECT_TRUE(ok.ok()) << ok.error();
  // A key given twice never reaches a command: the page call itself is refused.
  auto twice = context::read_page_call(
      R"({"cmd":"ai_local_execute","args":{"grant":"g","request":{"operation":"read_file","path":"a.log","path":"b.log"}}})");
  EXPECT_EQ(twice.ok() ? "read" : twice.error(), context::kDuplicateKeyCallText);
}

TEST_F(LocalAccessCommands, ConfirmCarriesOutAProposalOfTheSignedInAccount) {
  ctx_.game_running = []() -> Result<bool> { return false; };
  testing::write_file(downloads_ / "old.zip", "zip");
  const json on = enable("workspace");
  auto propose = [&] {
    auto& p = call("ai_local_execute",
                   {{"grant", on["grant"]},
                    {"request", {{"operation", "quarantine_file"}, {"root", "downloads"}, {"path", "old.zip"}}}});
    EXPECT_TRUE(p.ok()) << p.error();
    return p.value()["operationId"].get<std::string>();
  };
  auto& done = call("ai_local_confirm", {{"grant", on["grant"]}, {"operationId", propose()}, {"approved", true}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done.value()["completed"], true);
  EXPECT_FALSE(fs::exists(downloads_ / "old.zip"));
  EXPECT_TRUE(fs::exists(tmp_ / "data" / "ai-repair-backups" / "10001" /
                         (done.value()["backupId"].get<std::string>() + ".data")));

  testing::write_file(downloads_ / "old.zip", "zip");
  const std::string id = propose();
  app_->account->clear_account();
  auto& refused = call("ai_local_confirm", {{"grant", on["grant"]}, {"operationId", id}, {"approved", false}});
  EXPECT_EQ(refused.error(), "请先确认下载站登录状态，再使用授权功能");
  EXPECT_TRUE(fs::exists(downloads_ / "old.zip"));
}

}  // namespace
}  // namespace qel
