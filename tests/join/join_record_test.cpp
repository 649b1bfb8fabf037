#include "join/join_record.hpp"

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "diagnostics/join_record.hpp"
#include "join_test_support.hpp"

namespace qel::join {
namespace {

using nlohmann::json;
using testing::read_file;

const std::string kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A join record as the preparation starts it, saved for the fixture's account.
struct RecordFixture : testing::JoinFixture {
  RecordFixture() { start(); }

  void start(json extra = json::object()) {
    json record = {{"events", json::array()},
                   {"id", kRequestId},
                   {"notice", "这是最近一次进服的记录快照，不代表导出时游戏仍处于该状态。"},
                   {"owner", sha256_hex("1001")},
                   {"schema", 1},
                   {"serverId", "s1"},
                   {"startedAt", now.load()},
                   {"startedLocal", "2023-11-14 22:13:20"},
                   {"state", "preparing"},
                   {"updatedAt", now.load()}};
    record.update(extra);
    ASSERT_TRUE(save_join_diagnostic(data.path(), record));
  }
  std::string file() { return read_file(data / "join-diagnostic-latest.json"); }
  json record() { return json::parse(file()); }
  void merge(const json& change, std::optional<std::filesystem::path> game_root = std::nullopt,
             const std::string& id = kRequestId) {
    record_join_status(*join, id, change, game_root);
  }
};

TEST(JoinRecord, SameStateAndMessageIsSavedAtMostEveryFiveSeconds) {
  RecordFixture f;
  const std::uint64_t t0 = f.now;
  f.merge({{"state", "verifying"}, {"message", "正在校验"}, {"checked", 1}, {"total", 9}});
  const std::string first = f.file();
  EXPECT_EQ(f.record()["events"].size(), 1u);

  f.now = t0 + 1;
  f.merge({{"state", "verifying"}, {"message", "正在校验"}, {"checked", 2}, {"total", 9}});
  EXPECT_EQ(f.file(), first) << "1 s later, only a counter moved";
  f.merge({{"state", "verifying"}, {"message", "正在校验"}, {"checked", 1}, {"total", 9}});
  EXPECT_EQ(f.file(), first) << "identical summary";

  f.merge({{"state", "verifying"}, {"message", "正在校验"}, {"checked", 1}, {"total", 9}}, "/games/beamng");
  EXPECT_EQ(f.record()["gameRoot"], "/games/beamng") << "a game folder is always saved";
  EXPECT_EQ(f.record()["updatedAt"], t0 + 1);

  f.now = t0 + 6;
  f.merge({{"state", "verifying"}, {"message", "正在校验"}, {"checked", 3}, {"total", 9}});
  const json saved = f.record();
  EXPECT_EQ(saved["status"]["checked"], 3) << "5 s after the last save";
  EXPECT_EQ(saved["updatedAt"], t0 + 6);
  EXPECT_EQ(saved["events"].size(), 3u);
  EXPECT_EQ(saved["state"], "verifying");
}

TEST(JoinRecord, SummaryIsBoundedSanitizedAndRedacted) {
  RecordFixture f;
  json timings = json::array();
  for (int i = 0; i < 30; ++i) timings.push_back({{"phase", "p" + std::to_string(i)}, {"elapsedMs", i}});
  timings[1] = {{"elapsedMs", 17}};
  timings[2] = {{"phase", std::string(50, 'x')}, {"elapsedMs", -4}};
  json missing = json::array({{{"name", "a.zip"}}, "b.zip", {{"name", 3}}, {{"name", std::string(300, 'n')}}});
  const std::string long_message = "  " + std::string(998, 'm');
  f.merge({{"state", "missing"},
           {"message", long_message},
           {"failedPhase", "  use sk-abc123 now \n"},
           {"loadingMessage", "Password: hunter2\r\nhello"},
           {"mission", nullptr},
           {"stage", json::array({1})},
           {"dispatched", false},
           {"observedPort", 30814},
           {"verification", {{"files", 3}, {"neg", -1}, {"frac", 2.5}, {"reused", 0}}},
           {"timings", timings},
           {"missing", missing},
           {"unknown", "dropped"}});
  const json status = f.record()["status"];
  EXPECT_EQ(status["message"], std::string(598, 'm')) << "cut to 600, then trimmed";
  EXPECT_EQ(status["failedPhase"], "use [密钥已隐藏] now");
  EXPECT_EQ(status["loadingMessage"], "[聊天或认证内容已排除]\nhello");
  EXPECT_FALSE(status.contains("mission"));
  EXPECT_FALSE(status.contains("stage"));
  EXPECT_FALSE(status.contains("unknown"));
  EXPECT_EQ(status["dispatched"], false);
  EXPECT_EQ(status["observedPort"], 30814);
  EXPECT_EQ(status["verification"], json({{"files", 3}, {"reused", 0}}));
  ASSERT_EQ(status["timings"].size(), 20u);
  EXPECT_EQ(status["timings"][1], json({{"elapsedMs", 17}, {"phase", ""}}));
  EXPECT_EQ(status["timings"][2], json({{"elapsedMs", 0}, {"phase", std::string(40, 'x')}}));
  EXPECT_EQ(status["timings"][19]["phase"], "p19");
  EXPECT_EQ(status["missing"], json({"a.zip", std::string(220, 'n')}));
  const json record = f.record();
  EXPECT_EQ(record["verification"], status["verification"]) << "copied to the top level";
  EXPECT_EQ(record["missing"], status["missing"]);
}

TEST(JoinRecord, CountersKeepOnlyWholeNumbersAmongTheFirstTwelveKeys) {
  json fifteen = json::object();
  for (char c = 'a'; c < 'a' + 15; ++c) fifteen[std::string(1, c)] = c == 'c' ? json(-1) : json(c - 'a');
  const json summary = join_status_summary({{"preparation", fifteen}});
  json expected = json::object();
  for (char c = 'a'; c < 'a' + 12; ++c)
    if (c != 'c') expected[std::string(1, c)] = c - 'a';
  EXPECT_EQ(summary["preparation"], expected);
}

TEST(JoinRecord, BadEndingKeepsThePreviousStatus) {
  RecordFixture f;
  f.merge({{"state", "joining"}, {"message", "正在进入服务器"}, {"authenticationMode", "saved"}});
  f.merge({{"state", "error"}, {"message", "连接失败"}});
  const json record = f.record();
  EXPECT_EQ(record["previousStatus"],
            json({{"authenticationMode", "saved"}, {"message", "正在进入服务器"}, {"state", "joining"}}));
  EXPECT_EQ(record["status"], json({{"message", "连接失败"}, {"state", "error"}}));
  EXPECT_EQ(record["authenticationMode"], "saved") << "kept from the earlier summary";
  EXPECT_EQ(record["state"], "error");
}

TEST(JoinRecord, EventsKeepTheLatest48) {
  RecordFixture f;
  for (int i = 1; i <= 49; ++i) f.merge({{"state", "waiting"}, {"message", "m" + std::to_string(i)}});
  const json events = f.record()["events"];
  ASSERT_EQ(events.size(), 48u);
  EXPECT_EQ(events.front()["message"], "m2");
  EXPECT_EQ(events.back(), json({{"at", f.now.load()}, {"message", "m49"}, {"state", "waiting"}}));
}

TEST(JoinRecord, ForeignRecordsAreNeverTouched) {
  RecordFixture f;
  const std::string before = f.file();
  f.merge({{"state", "waiting"}, {"message", "x"}}, "/g", "another-request");
  EXPECT_EQ(f.file(), before) << "another request id";
  f.account->set_account("2002");
  f.merge({{"state", "waiting"}, {"message", "x"}}, "/g");
  EXPECT_EQ(f.file(), before) << "another account";
  f.account->clear_account();
  f.merge({{"state", "waiting"}, {"message", "x"}}, "/g");
  EXPECT_EQ(f.file(), before) << "signed out";
  EXPECT_TRUE(f.logged().empty());
}

TEST(JoinRecord, OversizedRecordIsRefusedLoggedAndKept) {
  RecordFixture f;
  f.start({{"serverId", std::string(131072 - 420, 's')}});
  const std::string before = f.file();
  ASSERT_LT(before.size(), 131072u);
  f.merge({{"state", "waiting"}, {"message", std::string(300, 'w')}});
  EXPECT_EQ(f.file(), before);
  EXPECT_EQ(f.logged(), std::vector<std::string>{"JOIN_DIAG 记录保存失败：进服记录超过容量限制"});
}

}  // namespace
}  // namespace qel::join
