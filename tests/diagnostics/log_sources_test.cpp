#include "diagnostics/log_sources.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "platform/links_support.hpp"
#include "platform/os_text_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::not_found_text;
using testing::TempDir;
using testing::write_file;

std::string refusal(const fs::path& dir, std::string_view name, const std::function<void()>& after = {}) {
  auto opened = read_log_file_checked(dir, name, after);
  return opened ? std::string("opened") : opened.error();
}

TEST(ReadLogFileChecked, OpensOnlyAPlainFileThatStaysInTheFolder) {
  QEL_SKIP_WITHOUT_LINKS();
  TempDir t;
  const fs::path logs = t / "logs";
  fs::create_directories(logs / "folder.log");
  write_file(logs / "beamng.log", "x");
  write_file(t / "outside.log", "x");
  fs::create_symlink(t / "outside.log", logs / "linked.log");
  write_file(logs / "twice.log", "x");
  fs::create_hard_link(logs / "twice.log", t / "twice-elsewhere.log");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((logs / "pipe.log").c_str(), 0600), 0);
#endif
  fs::create_directory_symlink(logs, t / "via-link");

  struct Case {
    const char* what;
    fs::path dir;
    std::string name, expected;
  } cases[] = {
      {"plain file", logs, "beamng.log", "opened"},
      {"link in the folder path is resolved first", t / "via-link", "beamng.log", "opened"},
      {"slash", logs, "x/beamng.log", "日志名称无效"},
      {"back-slash", logs, "x\\beamng.log", "日志名称无效"},
      {"colon", logs, "c:beamng.log", "日志名称无效"},
      {"symbolic link", logs, "linked.log", "拒绝读取链接或非普通日志文件"},
      {"second hard link", logs, "twice.log", "拒绝读取链接或非普通日志文件"},
      {"folder", logs, "folder.log", "拒绝读取链接或非普通日志文件"},
      {"FIFO does not block and is refused", logs, "pipe.log", "拒绝读取链接或非普通日志文件"},
      {"missing file", logs, "none.log", not_found_text()},
      {"missing folder", t / "nowhere", "beamng.log", not_found_text()},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.dir, c.name), c.expected) << c.what;
}

// Where names ignore letter case (Windows), the folder may be named otherwise than the disk
// spells it: the file opened in it still lies in it.
TEST(ReadLogFileChecked, AFolderNamedInAnotherLetterCaseOpensWhereNamesIgnoreCase) {
  TempDir t;
  fs::create_directories(t / "Logs");
  write_file(t / "Logs" / "beamng.log", "x");
  std::error_code ec;
  if (!fs::exists(t / "LOGS", ec)) GTEST_SKIP() << "this file system tells letter cases apart";
  EXPECT_EQ(refusal(t / "LOGS", "beamng.log"), "opened");
  EXPECT_EQ(refusal(t / "Logs", "beamng.log"), "opened");
}

TEST(ReadLogFileChecked, AFolderSwappedForALinkAfterResolutionIsRefused) {
  QEL_SKIP_WITHOUT_LINKS();
  TempDir t;
  fs::create_directories(t / "game");
  fs::create_directories(t / "other");
  write_file(t / "game" / "beamng.log", "ours");
  write_file(t / "other" / "beamng.log", "theirs");
  const auto swap = [&] {
    fs::rename(t / "game", t / "game-moved");
    fs::create_directory_symlink(t / "other", t / "game");
  };
  EXPECT_EQ(refusal(t / "game", "beamng.log", swap), "日志文件已离开所选目录");
}

// 2026-12-01 00:00:10 local, and that instant in Unix seconds as the test clock reads it.
constexpr std::int64_t kNow = 1'800'000'000;
const SourcesClock kClock{[] { return kNow; }, [] { return std::string("2026-12-01 00:00:10"); }};

void set_mtime(const fs::path& p, std::int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

fs::path game_folder(const fs::path& home, const std::string& name, const std::string& log_text,
                     std::int64_t mtime = kNow, bool in_logs = false) {
  const fs::path root = home / name;
  const fs::path folder = in_logs ? root / "logs" : root;
  fs::create_directories(folder);
  write_file(folder / "beamng.log", log_text);
  set_mtime(folder / "beamng.log", mtime);
  return root;
}

const std::string kToday = "0.001 | Log started - v 0.32.5.0 - 2026-12-01 00:00:02\nnext line\n";

json element(const fs::path& root, bool verified = true, json started = kNow - 100) {
  return {{"root", root.string()}, {"source", "当前目录"}, {"runtimeVerified", verified}, {"runStartedAt", started}};
}

json one(const json& element_value) {
  return find_game_log_candidates({{"candidates", {element_value}}}, kClock)["candidates"][0];
}

TEST(FindGameLogCandidates, ReadsTheStartLineAndWhereTheLogLies) {
  TempDir t;
  const auto in_root = game_folder(t.path(), "root", kToday);
  const auto in_logs = game_folder(t.path(), "nested", kToday, kNow, true);
  fs::create_directories(t / "empty");

  auto c = one(element(in_root));
  EXPECT_EQ(c["root"], in_root.string());
  EXPECT_EQ(c["log"]["version"], "0.32.5.0");
  EXPECT_EQ(c["log"]["date"], "2026-12-01 00:00:02");
  EXPECT_EQ(c["log"]["header"], "0.001 | Log started - v 0.32.5.0 - 2026-12-01 00:00:02");
  EXPECT_EQ(c["log"]["bytes"], kToday.size());
  EXPECT_EQ(c["log"]["modifiedAt"], kNow);
  EXPECT_EQ(c["log"]["error"], nullptr);
  EXPECT_EQ(c["source"], "当前目录");
  EXPECT_EQ(c["id"], sha256_hex(in_root.string() + "|" + json(c["log"]["header"]).dump()));

  EXPECT_EQ(one(element(in_logs))["root"], (in_logs / "logs").string());

  c = one(element(t / "empty"));
  EXPECT_EQ(c["log"], json({{"error", not_found_text()}}));
  EXPECT_EQ(c["id"], sha256_hex((t / "empty").string() + "|null"));
  EXPECT_EQ(c["runtimeVerified"], false);
  EXPECT_EQ(c["historical"], false);

  const auto no_blank = game_folder(t.path(), "noblank", "Log started - v0.32.5.0 - 2026-12-01 00:00:02\n");
  c = one(element(no_blank));
  EXPECT_EQ(c["log"]["header"], "");
  EXPECT_EQ(c["log"]["version"], "");
  EXPECT_EQ(c["log"]["date"], "");

  const auto epoch = game_folder(t.path(), "epoch", kToday, 0);
  EXPECT_EQ(one(element(epoch))["log"]["modifiedAt"], 0);
}

TEST(FindGameLogCandidates, DateAndTimeRulesDecideHistoricalAndVerified) {
  TempDir t;
  const auto log_dated = [](const std::string& date) { return "Log started - v 1.0 - " + date + "\n"; };
  struct Case {
    const char* what;
    std::string date;
    std::int64_t mtime;
    json started;
    bool historical, verified;
  } cases[] = {
      {"today, written after the start", "2026-12-01 00:00:02", kNow, kNow - 100, false, true},
      {"last day of the previous month", "2026-11-30 23:59:00", kNow, kNow - 100, true, false},
      {"earlier the same day", "2026-12-01 00:00:01", kNow, kNow, false, true},
      {"game started before midnight, log dated yesterday", "2026-11-30 23:50:00", kNow, kNow - 700, true, false},
      {"written 2 s before the game started", "2026-12-01 00:00:02", kNow - 2, kNow, false, true},
      {"written 3 s before the game started", "2026-12-01 00:00:02", kNow - 3, kNow, false, false},
      {"written 5 s after now", "2026-12-01 00:00:02", kNow + 5, kNow, false, true},
      {"written 6 s after now", "2026-12-01 00:00:02", kNow + 6, kNow, false, false},
      {"no game start", "2026-12-01 00:00:02", kNow, nullptr, false, false},
      {"last year's December", "2025-12-01 00:00:02", kNow, kNow, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto root = game_folder(t.path(), "g" + std::to_string(n++), log_dated(c.date), c.mtime);
    const auto got = one(element(root, true, c.started));
    EXPECT_EQ(got["historical"], c.historical) << c.what;
    EXPECT_EQ(got["runtimeVerified"], c.verified) << c.what;
  }
  const auto root = game_folder(t.path(), "unproven", log_dated("2026-12-01 00:00:02"));
  EXPECT_EQ(one(element(root, false))["runtimeVerified"], false) << "the folder itself was not proven";
}

TEST(FindGameLogCandidates, ProposesOnlyASingleVerifiedLogAndKeepsTwelve) {
  TempDir t;
  const auto a = game_folder(t.path(), "a", kToday);
  const auto b = game_folder(t.path(), "b", kToday);
  const auto sources = find_game_log_candidates(
      {{"candidates", {element(a), element(b, false)}}, {"reason", "r"}, {"running", true}}, kClock);
  EXPECT_EQ(sources["preferredId"], sources["candidates"][0]["id"]);
  EXPECT_EQ(sources["message"], "已确认运行中游戏的用户目录。");
  EXPECT_EQ(sources["reason"], "r");
  EXPECT_EQ(sources["running"], true);

  const auto both = find_game_log_candidates({{"candidates", {element(a), element(b)}}}, kClock);
  EXPECT_EQ(both["preferredId"], nullptr);
  EXPECT_EQ(both["message"].get<std::string>().rfind("未确认本次游戏日志。", 0), 0u);
  EXPECT_EQ(both["reason"], nullptr);
  EXPECT_EQ(both["running"], nullptr);

  json many = json::array();
  for (int i = 0; i < 13; ++i) many.push_back(element(t / ("none" + std::to_string(i))));
  EXPECT_EQ(find_game_log_candidates({{"candidates", many}}, kClock)["candidates"].size(), 12u);
}

TEST(ListDiagnosticSources, AsksTheFolderOnlyWhenOneGameRunsCertainly) {
  TempDir t;
  const auto a = game_folder(t.path(), "a", kToday);
  using game_directory::GameEnvironment;
  using game_directory::GameProcess;
  int scans = 0;
  const auto services_for = [&](Result<GameEnvironment> env) {
    GameFolderServices s;
    s.detect = [env] { return env; };
    s.collect = [a](const GameEnvironment&, const json&) {
      game_directory::UserFolderScan scan;
      scan.candidates = {{a, "当前目录", true}};
      scan.game_running = true;
      scan.message = "说明";
      return scan;
    };
    s.scan = [&](const fs::path&, const GameProcess&) { return ++scans, true; };
    return s;
  };
  GameEnvironment one_game;
  one_game.processes = {GameProcess{"/games/BeamNG.drive.x64", static_cast<std::uint64_t>(kNow - 100), 42}};
  auto sources = list_diagnostic_sources(json::object(), services_for(one_game), kClock);
  EXPECT_EQ(sources["preferredId"], sources["candidates"][0]["id"]);
  EXPECT_EQ(sources["reason"], "说明");
  EXPECT_EQ(sources["running"], true);
  EXPECT_EQ(scans, 1);

  GameEnvironment two_games = one_game;
  two_games.processes.push_back(one_game.processes[0]);
  GameEnvironment uncertain = one_game;
  uncertain.process_scan_failed = true;
  for (const auto& env : {two_games, uncertain}) {
    sources = list_diagnostic_sources(json::object(), services_for(env), kClock);
    EXPECT_EQ(sources["candidates"][0]["runtimeVerified"], false);
  }
  EXPECT_EQ(scans, 1);

  sources = list_diagnostic_sources(json::object(), services_for(fail("无法定位当前Windows用户的数据目录")), kClock);
  EXPECT_EQ(sources["candidates"], json::array());
  EXPECT_EQ(sources["reason"], "无法定位当前Windows用户的数据目录");
  EXPECT_EQ(sources["running"], nullptr);
}

}  // namespace
}  // namespace qel
