#include "diagnostics/game_log_export.hpp"

#include <gtest/gtest.h>

#include "join/join_diagnostic.hpp"
#include "platform/os_text_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::not_found_text;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct GameLogFixture {
  TempDir t;
  AccountState account;
  fs::path staging = t / "staging";
  fs::path game = t / "game";
  GameLogFixture() {
    fs::create_directories(staging);
    fs::create_directories(game);
    write_file(game / "beamng.log", "Log started - v 1.0 - 2026-12-01 00:00:02\nloaded\n");
  }
  json sources(bool verified, bool historical) const {
    return {{"candidates",
             {{{"id", "c1"}, {"root", game.string()}, {"runtimeVerified", verified}, {"historical", historical}}}}};
  }
  Result<json> run(const json& sources, std::optional<std::string> id, bool allow, const json& cfg = json::object()) {
    return export_join_and_game_logs({cfg, staging, sources, std::move(id), allow, t.path(), "2026-12-01 00:00:10"},
                                     account);
  }
  json report() const { return json::parse(read_file(staging / fs::u8path("进服与游戏日志收集.json"))); }
  std::string notice() const { return read_file(staging / fs::u8path("诊断说明.txt")); }
};

const std::string kPackageNotice =
    "此包仅收集限定日志与当前账号最近进服摘要，不含认证文件、密码或令牌；日志中的聊天和认证行会排除。\n";

TEST(ExportJoinAndGameLogs, ClassifiesTheChosenSource) {
  {
    GameLogFixture f;
    auto r = f.run(f.sources(true, false), std::nullopt, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), json({{"classification", "missing"},
                               {"warning", "未确认本次游戏日志，包内已标注缺失、历史或待核对状态。"}}));
    EXPECT_EQ(f.report()["gameFiles"], json::array());
    EXPECT_EQ(f.report()["selection"], nullptr);
    EXPECT_FALSE(fs::exists(f.staging / "game-current"));
  }
  {
    GameLogFixture f;
    auto r = f.run(f.sources(true, false), "c1", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), json({{"classification", "current_runtime"}, {"warning", ""}}));
    EXPECT_EQ(f.notice(), "\n" + kPackageNotice);
    EXPECT_EQ(read_file(f.staging / "game-current" / "beamng.log"),
              "Log started - v 1.0 - 2026-12-01 00:00:02\nloaded\n");
    const json report = f.report();
    EXPECT_EQ(report["gameFiles"].size(), 6u);
    EXPECT_EQ(report["gameFiles"][1]["error"], not_found_text());
    EXPECT_EQ(report["selection"]["id"], "c1");
    EXPECT_EQ(report["schema"], 2);
  }
  {
    GameLogFixture f;
    fs::remove(f.game / "beamng.log");  // vanished after the listing
    auto r = f.run(f.sources(true, false), "c1", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value()["warning"], "本次游戏主日志读取失败，包内已记录原因。");
  }
  {
    GameLogFixture f;
    auto r = f.run(f.sources(false, true), "c1", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value()["classification"], "historical");
    EXPECT_TRUE(fs::exists(f.staging / "game-unverified" / "beamng.log"));
  }
  {
    GameLogFixture f;
    auto r = f.run(f.sources(false, false), "c1", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value()["classification"], "unverified");
  }
  struct Refusal {
    const char* what;
    bool verified, allow;
    std::string id, sentence;
  } refusals[] = {
      {"unverified without the user's explicit choice", false, false, "c1", "当前目录的日志尚未确认，需明确选择后导出"},
      {"a stale id", true, false, "c0", "日志目录或会话已变化，请重新选择后导出"},
  };
  for (const auto& c : refusals) {
    GameLogFixture f;
    auto r = f.run(f.sources(c.verified, false), c.id, c.allow);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.sentence) << c.what;
  }
}

TEST(ExportJoinAndGameLogs, FindsTheLauncherFolderFromTheConfiguration) {
  GameLogFixture f;
  const fs::path launcher = f.t / "BeamMP";
  fs::create_directories(launcher / "RESOURCES");
  write_file(launcher / "Launcher.log", "launcher ok\n");
  struct Case {
    const char* what;
    json cfg;
    bool found;
  } cases[] = {
      {"working folder", {{"launcherWorkingDir", launcher.string()}}, true},
      {"launcher's folder",
       {{"launcherWorkingDir", ""}, {"launcherPath", (launcher / "BeamMP-Launcher").string()}},
       true},
      {"parent of a Resources download folder",
       {{"launcherPath", ""}, {"dlPath", (launcher / "RESOURCES").string()}},
       true},
      {"another download folder", {{"dlPath", (launcher / "Downloads").string()}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher_log_folder(c.cfg).has_value(), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(*launcher_log_folder(c.cfg), launcher) << c.what;
    }
  }
  ASSERT_TRUE(f.run(json::object(), std::nullopt, false, cases[2].cfg));
  EXPECT_EQ(read_file(f.staging / "beammp-launcher" / "Launcher.log"), "launcher ok\n");
  EXPECT_EQ(f.report()["launcherFiles"][1]["file"], "Launcher.log.old");

  GameLogFixture g;
  ASSERT_TRUE(g.run(json::object(), std::nullopt, false, cases[3].cfg));
  EXPECT_EQ(g.report()["launcherFiles"], json::array());
  EXPECT_FALSE(fs::exists(g.staging / "beammp-launcher"));
}

TEST(ExportJoinAndGameLogs, TheJoinRecordIsTheCurrentAccountsRedactedWithoutOwner) {
  GameLogFixture f;
  f.account.set_account("1001");
  const std::string token = "tok_" + std::string(40, 'q');
  ASSERT_TRUE(save_join_diagnostic(f.t.path(), {{"schema", 1},
                                                {"owner", account_storage_key(f.account).value()},
                                                {"id", "r"},
                                                {"status", {{"message", "auth_token=" + token}}}}));
  ASSERT_TRUE(f.run(json::object(), std::nullopt, false));
  const std::string snapshot = read_file(f.staging / fs::u8path("最近进服记录.json"));
  EXPECT_EQ(snapshot.find(token), std::string::npos) << snapshot;
  EXPECT_EQ(snapshot.find("owner"), std::string::npos);
  EXPECT_EQ(json::parse(snapshot)["id"], "r");

  f.account.set_account("2002");
  fs::remove_all(f.staging);
  fs::create_directories(f.staging);
  ASSERT_TRUE(f.run(json::object(), std::nullopt, false));
  EXPECT_EQ(json::parse(read_file(f.staging / fs::u8path("最近进服记录.json"))),
            json({{"notice", "当前账号没有可用的进服记录；旧版客户端未记录的故障无法补回。"}}));
}

}  // namespace
}  // namespace qel
