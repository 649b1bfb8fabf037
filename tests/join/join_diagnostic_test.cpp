#include "join/join_diagnostic.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/file_helpers.hpp"
#include "core/log.hpp"
#include "join/data_folder_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const RedactMachine kMachine{std::string("/home/player"), std::string("qel-desk")};
const std::string kOut = "[聊天或认证内容已排除]\n";

TEST(JoinLogFilter, ChatAndLoginLinesAreExcludedOthersRedacted) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"password line then greeting over CR LF", "Password: x\r\nhello there", kOut + "hello there\n"},
      {"marker case ignored", "ChatBox opened", kOut},
      {"marker inside a word", "Tokenizer ready", kOut},
      {"each marker", "cookie\nauthEndpoint=x\nlogin packet sent\nKey Received\nsecret",
       kOut + kOut + kOut + kOut + kOut},
      {"plain lines redacted", "map /home/player/mods loaded\n", "map [本机]/mods loaded\n"},
      {"empty", "", ""},
      {"empty line kept", "a\n\nb", "a\n\nb\n"},
      {"lone CR stays inside a line", "a\rb", "a\rb\n"},
      {"excluded even beside a long identifier", "token abc123def456ghi789jkl012", kOut},
      {"long identifier hidden, the rest kept",
       "mod 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ok", "mod [长标识已隐藏] ok\n"},
      {"a digest beside the digest word kept",
       "SHA256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
       "SHA256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"},
      {"an earlier identifier hidden first inside a later run",
       "id=abc123def456ghi789jkl012 x-abc123def456ghi789jkl012-y", "id=[长标识已隐藏] x-[长标识已隐藏]-y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_join_log_text(c.in, kMachine), c.out) << c.what;
}

TEST(JoinDiagnosticRecord, OnlyTheSigningAccountSeesItsRecord) {
  TempDir data;
  AccountState account;
  EXPECT_FALSE(account_storage_key(account));
  account.set_account("1001");
  const std::string key_a = account_storage_key(account).value();
  EXPECT_EQ(key_a, sha256_hex("1001"));
  const json record = {{"id", "r"}, {"owner", key_a}, {"schema", 1}};
  ASSERT_TRUE(save_join_diagnostic(data.path(), record));
  EXPECT_EQ(read_file(data / "join-diagnostic-latest.json"), record.dump());
  EXPECT_EQ(load_join_diagnostic(data.path(), account), record);

  account.set_account("2002");
  EXPECT_FALSE(load_join_diagnostic(data.path(), account)) << "account B";
  account.clear_account();
  EXPECT_FALSE(load_join_diagnostic(data.path(), account)) << "signed out";
  account.set_account("1001");
  EXPECT_EQ(load_join_diagnostic(data.path(), account), record) << "A again";

  for (const json& foreign : {json{{"owner", key_a}, {"schema", 2}}, json{{"owner", key_a}, {"schema", "1"}},
                              json{{"owner", key_a}, {"schema", 1.0}}, json{{"schema", 1}}, json::array()}) {
    write_file(data / "join-diagnostic-latest.json", foreign.dump());
    EXPECT_FALSE(load_join_diagnostic(data.path(), account)) << foreign.dump();
  }
}

TEST(JoinDiagnosticRecord, SaveRefusesMoreThan131072BytesAndKeepsTheFile) {
  TempDir data;
  const json small = {{"schema", 1}};
  ASSERT_TRUE(save_join_diagnostic(data.path(), small));
  const std::string frame = R"({"pad":""})";
  const json at_limit = {{"pad", std::string(131072 - frame.size(), 'p')}};
  EXPECT_TRUE(save_join_diagnostic(data.path(), at_limit));
  EXPECT_EQ(read_file(data / "join-diagnostic-latest.json").size(), 131072u);
  const json over = {{"pad", std::string(131073 - frame.size(), 'p')}};
  auto saved = save_join_diagnostic(data.path(), over);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "进服记录超过容量限制");
  EXPECT_EQ(read_file(data / "join-diagnostic-latest.json"), at_limit.dump());
}

// The join flow's side of the record over a temporary data folder, a signed-in account, a
// clock the test moves and a real startup.log in the data folder's logs.
struct Recorder : test::DataFolder {
  JoinRecorder recorder{JoinRecordEnv{data, account, [this] { return now.load(); },
                                      [] { return std::string("2023-11-14 22:13:20"); },
                                      [this](std::string_view line) {
                                        write_log_line_in(data / "logs", "startup.log", line, "2023-11-14 22:13:20", 7);
                                      }}};
  static constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

  Recorder() : DataFolder(1'700'000'000) {
    account->set_account("1001");
    EXPECT_TRUE(recorder.start_join_record(kId, "s1"));
  }
  std::string file() { return read_file(data / "join-diagnostic-latest.json"); }
  json record() { return json::parse(file()); }
  std::string startup_log() { return read_file(data / "logs" / "startup.log"); }
  void merge(const json& answer, std::optional<std::filesystem::path> game_root = std::nullopt,
             const std::string& id = kId) {
    recorder.record_join_status(id, answer, game_root);
  }
};

TEST(JoinRecordLifecycle, StartReplacesTheRecordAndNeedsASignedInAccount) {
  Recorder r;
  EXPECT_EQ(r.file(), json({{"events", json::array()},
                            {"id", Recorder::kId},
                            {"notice", "这是最近一次进服的记录快照，不代表导出时游戏仍处于该状态。"},
                            {"owner", sha256_hex("1001")},
                            {"schema", 1},
                            {"serverId", "s1"},
                            {"startedAt", 1'700'000'000},
                            {"startedLocal", "2023-11-14 22:13:20"},
                            {"state", "preparing"},
                            {"updatedAt", 1'700'000'000}})
                          .dump());
  r.merge({{"state", "verifying"}});
  ASSERT_TRUE(r.recorder.start_join_record("11111111-2222-3333-4444-555555555555", "s2"));
  EXPECT_EQ(r.record()["events"], json::array()) << "a new join starts afresh";
  EXPECT_EQ(r.record()["serverId"], "s2");

  const std::string before = r.file();
  r.account->clear_account();
  auto signed_out = r.recorder.start_join_record(Recorder::kId, "s1");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "未登录");
  EXPECT_EQ(r.file(), before);
}

TEST(JoinRecordLifecycle, SnapshotIsCutFilteredAndRedacted) {
  json timings = json::array();
  for (int i = 0; i < 25; ++i) timings.push_back({{"phase", "p" + std::to_string(i)}, {"elapsedMs", i}});
  timings[1] = {{"elapsedMs", 17}};
  timings[2] = {{"phase", std::string(50, 'x')}, {"elapsedMs", -4}};
  timings[3] = "not an object";
  json missing = json::array({{{"name", "a.zip"}}, "b.zip", {{"name", 3}}, {{"name", std::string(300, 'n')}}});
  while (missing.size() < 250) missing.push_back({{"name", "m" + std::to_string(missing.size()) + ".zip"}});
  json fifteen = json::object();  // keys a..o; c is negative, e a fraction
  for (char c = 'a'; c < 'a' + 15; ++c)
    fifteen[std::string(1, c)] = c == 'c' ? json(-1) : c == 'e' ? json(2.5) : json(c - 'a');

  const json snapshot = join_status_snapshot({{"state", "missing"},
                                              {"message", "  " + std::string(694, 'm') + "TAIL"},
                                              {"failedPhase", "  use sk-abc123def456ghi789 now \n"},
                                              {"loadingMessage", "Password: hunter2\r\nhello"},
                                              {"mission", nullptr},
                                              {"stage", json::array({1})},
                                              {"dispatched", false},
                                              {"observedPort", 30814},
                                              {"verification", fifteen},
                                              {"preparation", "not an object"},
                                              {"timings", timings},
                                              {"missing", missing},
                                              {"unknown", "dropped"}});
  struct Case {
    const char* key;
    json expected;
  } cases[] = {
      {"message", std::string(598, 'm')},  // cut at 600 characters, then trimmed
      {"failedPhase", "use [密钥已隐藏] now"},
      {"loadingMessage", "[聊天或认证内容已排除]\nhello"},
      {"dispatched", false},
      {"observedPort", 30814},
      {"verification",
       {{"a", 0}, {"b", 1}, {"d", 3}, {"f", 5}, {"g", 6}, {"h", 7}, {"i", 8}, {"j", 9}, {"k", 10}, {"l", 11}}},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot.value(c.key, json()), c.expected) << c.key;
  for (const char* absent : {"mission", "stage", "unknown", "preparation"})
    EXPECT_FALSE(snapshot.contains(absent)) << absent;

  const json& kept_timings = snapshot["timings"];
  ASSERT_EQ(kept_timings.size(), 20u);
  EXPECT_EQ(kept_timings[1], json({{"elapsedMs", 17}, {"phase", ""}}));
  EXPECT_EQ(kept_timings[2], json({{"elapsedMs", 0}, {"phase", std::string(40, 'x')}}));
  EXPECT_EQ(kept_timings[3], json({{"elapsedMs", 0}, {"phase", ""}}));
  EXPECT_EQ(kept_timings[19]["phase"], "p19");

  const json& names = snapshot["missing"];
  ASSERT_EQ(names.size(), 198u) << "two of the first 200 have no text name";
  EXPECT_EQ(names[0], "a.zip");
  EXPECT_EQ(names[1], std::string(220, 'n'));
  EXPECT_EQ(names.back(), "m199.zip");

  EXPECT_EQ(join_status_snapshot("not an object"), json::object());
}

TEST(JoinRecordLifecycle, SameStateAndMessageIsSavedAtMostEveryFiveSeconds) {
  struct Case {
    const char* what;
    std::uint64_t later;
    bool with_game_root;
    bool saved;
  } cases[] = {
      {"3 s later, only a counter moved", 3, false, false},
      {"3 s later with the game folder", 3, true, true},
      {"5 s later", 5, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    const std::uint64_t t0 = r.now;
    r.merge({{"state", "verifying"}, {"message", "正在校验"}, {"checked", 1}, {"total", 9}});
    const std::string first = r.file();
    r.now = t0 + c.later;
    r.merge({{"state", "verifying"}, {"message", "正在校验"}, {"checked", 2}, {"total", 9}},
            c.with_game_root ? std::optional<std::filesystem::path>("/games/beamng") : std::nullopt);
    if (!c.saved) {
      EXPECT_EQ(r.file(), first);
      continue;
    }
    const json record = r.record();
    EXPECT_EQ(record["status"]["checked"], 2);
    EXPECT_EQ(record["updatedAt"], t0 + c.later);
    EXPECT_EQ(record["events"].size(), 2u);
    EXPECT_EQ(record.contains("gameRoot"), c.with_game_root);
  }

  Recorder r;
  r.merge({{"state", "verifying"}, {"total", 9}});
  const std::string first = r.file();
  r.now = r.now + 60;
  r.merge({{"state", "verifying"}, {"total", 9}});
  EXPECT_EQ(r.file(), first) << "an identical snapshot is never saved again";
}

TEST(JoinRecordLifecycle, EventsKeepTheLatest48) {
  Recorder r;
  for (int i = 1; i <= 49; ++i) r.merge({{"state", "waiting"}, {"message", "m" + std::to_string(i)}});
  const json events = r.record()["events"];
  ASSERT_EQ(events.size(), 48u);
  EXPECT_EQ(events.front()["message"], "m2");
  EXPECT_EQ(events.back(), json({{"at", r.now.load()}, {"message", "m49"}, {"state", "waiting"}}));
}

TEST(JoinRecordLifecycle, BadEndingKeepsThePreviousStatus) {
  Recorder r;
  r.merge({{"state", "joining"}, {"message", "正在进入服务器"}, {"authenticationMode", "saved"}});
  r.merge({{"state", "error"}, {"message", "连接失败"}});
  const json record = r.record();
  EXPECT_EQ(record["previousStatus"],
            json({{"authenticationMode", "saved"}, {"message", "正在进入服务器"}, {"state", "joining"}}));
  EXPECT_EQ(record["status"], json({{"message", "连接失败"}, {"state", "error"}}));
  EXPECT_EQ(record["authenticationMode"], "saved") << "kept from the earlier snapshot";
  EXPECT_EQ(record["state"], "error");
}

TEST(JoinRecordLifecycle, CancelAddsOneFinalEntryOnlyToAJoinStillUnderWay) {
  struct Case {
    const char* last_state;
    bool adds;
  } cases[] = {{"preparing", true}, {"joining", true},    {"connected", false},  {"error", false},
               {"expired", false},  {"cancelled", false}, {"needs_login", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_state);
    Recorder r;
    if (std::string(c.last_state) != "preparing") r.merge({{"state", c.last_state}, {"message", "before"}});
    const std::string before = r.file();
    r.now = r.now + 1;
    r.recorder.cancel_join_record(Recorder::kId);
    if (!c.adds) {
      EXPECT_EQ(r.file(), before);
      continue;
    }
    const json record = r.record();
    EXPECT_EQ(record["state"], "cancelled");
    EXPECT_EQ(record["events"].back(), json({{"at", r.now.load()},
                                             {"message", "进服等待已取消或下载站退出；此前阶段保留。"},
                                             {"state", "cancelled"}}));
  }

  Recorder r;
  const std::string before = r.file();
  r.recorder.cancel_join_record("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(r.file(), before) << "another join's cancel";
}

TEST(JoinRecordLifecycle, RecordsOfOtherJoinsAndAccountsAreNeverTouched) {
  Recorder r;
  const std::string before = r.file();
  r.merge({{"state", "waiting"}, {"message", "x"}}, "/g", "another-request");
  EXPECT_EQ(r.file(), before) << "another request id";
  r.account->set_account("2002");
  r.merge({{"state", "waiting"}, {"message", "x"}}, "/g");
  r.recorder.cancel_join_record(Recorder::kId);
  EXPECT_EQ(r.file(), before) << "another account";
  r.account->clear_account();
  r.merge({{"state", "waiting"}, {"message", "x"}}, "/g");
  EXPECT_EQ(r.file(), before) << "signed out";
  EXPECT_EQ(r.startup_log(), "");
}

TEST(JoinRecordLifecycle, AFailedSaveIsLoggedAndTheRecordKept) {
  Recorder r;
  // 200 bytes below the cap: room for a small change, not for a 300-character one.
  json padded = r.record();
  padded["serverId"] = std::string(131072 - 200 - (r.file().size() - 2), 's');
  ASSERT_TRUE(save_join_diagnostic(r.data, padded));
  const std::string before = r.file();
  ASSERT_EQ(before.size(), 131072u - 200);
  r.merge({{"state", "waiting"}, {"message", std::string(300, 'w')}});
  EXPECT_EQ(r.file(), before);
  EXPECT_NE(r.startup_log().find("pid=7 JOIN_DIAG 记录保存失败：进服记录超过容量限制\n"), std::string::npos)
      << r.startup_log();
  // The merge returned to its caller; a smaller change is saved as usual.
  r.merge({{"state", "waiting"}, {"message", "w"}});
  EXPECT_EQ(r.record()["state"], "waiting");
}

}  // namespace
}  // namespace qel
