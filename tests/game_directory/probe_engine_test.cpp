/*
 * Drives run_directory_probe through start, status and cancel in a temporary home folder, with a
 * scripted process list, clock and launcher. A start records a probe in the ledger, places a small
 * script in a candidate folder and opens the launcher; a status looks in the game's log for the
 * line that script writes. The record and the files are meant to live and go together, so the
 * tests compare the reply, the ledger, the disk and the launch count. Cases that depend on an
 * earlier ledger write it directly before the call under test.
 */
#include "game_directory/probe_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/file_helpers.hpp"
#include "game_directory/game_folder_support.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/host.hpp"
#include "game_directory/ledger_lock.hpp"
#include "game_directory/probe_removal.hpp"
#include "game_directory/probe_service.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::mkdirs;
using testing::put;

constexpr const char* kUid = "10001";
// The sentences are compared as exact text, so a change of wording in the engine has to be made
// here as well.
constexpr const char* kWaiting = "正在等待游戏加载探针；没有回报不代表这个目录错误。";
constexpr const char* kSeveral = "检测到多个游戏实例，尚未确认目录；请只保留一个实例。";
constexpr const char* kNotCreated = "已取消目录验证，未创建探针";
constexpr const char* kNoLauncher = "已取消目录验证，未打开启动器";

// A profile with two candidate user folders (the default current folder first), a signed-in
// account whose switches cancel through the real probe service, a scripted game process list,
// a settable clock and a launcher start that is only counted.
struct ProbeWorld {
  // Members are initialized in declaration order and the paths below build on tmp, base and home,
  // so those must stay on top. Being first, tmp is also destroyed last, after the services that
  // work in its folders.
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path home = mkdirs(base / "home");
  fs::path data = base / "data";
  // Canonical, because the tests compare this text exactly with the root in the ledger; a
  // temporary folder reached through a link would otherwise give two spellings of one folder.
  fs::path first = fs::canonical(mkdirs(home / ".local/share/BeamNG/BeamNG.drive/current"));
  fs::path second = fs::canonical(mkdirs(home / ".local/share/BeamNG.drive/current"));
  std::shared_ptr<DirectoryProbes> probes = std::make_shared<DirectoryProbes>(data);
  // The lambda is called on the spot to build the constructor's argument. It copies the probes
  // pointer, so probes has to be declared above account; both then act on the same service, which
  // is how an account switch reaches the probe.
  AccountState account{[this] {
    Neighbours n;
    n.game_directory = probes;
    return n;
  }()};
  json cfg = json{{"launcherPath", ""}, {"launcherWorkingDir", ""}};
  std::vector<std::uint64_t> game_starts;  // one running game per entry (Unix seconds)
  // Read once when the world is built; afterwards time stands still until a test assigns a new
  // value, which makes checks at an exact second possible.
  std::uint64_t clock = unix_time_s();
  int launches = 0;
  std::function<void()> during_launch;
  std::function<std::uint64_t(std::uint64_t)> generation_filter;  // sees each read

  ProbeWorld() {
    mkdirs(base / "Windows");
    mkdirs(base / "Program Files");
    account.set_account(kUid);
  }

  // The hooks hold a pointer to this world, so changes to cfg, game_starts, clock or during_launch
  // show up in an environment that was already handed out. For the same reason the environment
  // must not outlive the world.
  ProbeEnv env() {
    ProbeEnv e;
    e.data_dir = data;
    e.account = &account;
    e.config_snapshot = [this] { return cfg; };
    // A filter that returns a higher number makes the engine see a cancel at a chosen read, with
    // no second thread and no timing involved.
    e.generation = [this] {
      const std::uint64_t g = probes->generation();
      return generation_filter ? generation_filter(g) : g;
    };
    e.env = testing::env_of({{"HOME", home.string()},
                             {"WINDIR", (base / "Windows").string()},
                             {"PROGRAMFILES", (base / "Program Files").string()}});
    e.known_folders = KnownFolders{home / ".local/share", home / "Documents"};
    e.walk = [this]() -> platform::ProcessWalk {
      platform::ProcessTable t;
      // With one tick per second the rows can carry the start times from game_starts as they are,
      // in seconds. The process numbers count up from 4000, so two entries appear as two different
      // games.
      t.ticks_per_second = 1;
      int pid = 4000;
      for (std::uint64_t started : game_starts)
        t.rows.push_back(platform::ProcessRow{pid++, 1, started, "BeamNG.drive.x6", "/games/BeamNG.drive.x64"});
      return t;
    };
    e.read_launcher_config = [] { return json{{"launcherPath", "/opt/BeamMP/BeamMP-Launcher.exe"}}; };
    e.resolve_launcher_paths = [](const json&, const std::string& fallback) -> Result<LauncherPaths> {
      return LauncherPaths{fallback, "/opt/BeamMP"};
    };
    e.start_launcher = [this](const std::string& launcher, const std::string&, bool) -> Result<json> {
      ++launches;
      // Runs inside the start, while the engine is still waiting for the launcher's answer, so a
      // test can cancel at exactly that moment. The launch has been counted by then.
      if (during_launch) during_launch();
      return json{{"alreadyRunning", false}, {"launcher", launcher}};
    };
    e.now = [this] { return clock; };
    return e;
  }
  Result<json> run(std::string_view action, std::optional<std::string> id = std::nullopt) {
    return run_directory_probe(action, id, env());
  }
  Ledger ledger() {
    // A ledger that cannot be read fails the test but gives back an empty one, so the caller goes
    // on to its own checks without using a missing value.
    auto l = read_probe_ledger(data);
    EXPECT_TRUE(l) << l.error();
    return l ? *l : Ledger{};
  }
  std::string ledger_bytes() const { return testing::read_file(data / kLedgerFileName); }
  // Starts a probe and hands back its record.
  Probe start() {
    auto reply = run("start");
    EXPECT_TRUE(reply) << reply.error();
    const Ledger l = ledger();
    EXPECT_TRUE(l.probe);
    return l.probe.value_or(Probe{});
  }
  // The game's log in the probe's folder, last written at `mtime`.
  void log(const Probe& probe, const std::string& text, std::uint64_t mtime) {
    const fs::path p = fs::path(probe.root) / "beamng.log";
    put(p, text);
    // Set after the write, which would otherwise leave the real time on the file. Status compares
    // this time with the probe's creation and the game's start, so it has to be exact.
    testing::set_mtime(p, static_cast<std::int64_t>(mtime));
  }
};

std::string marker_line(const std::string& token) {
  return "12.345|I|qelDirectoryProbe|QEL_DIR_PROBE_V1:" + token + "\n";
}

TEST(DirectoryProbeStart, PlacesTheScriptRecordsItAndOpensTheLauncherOnce) {
  QEL_SKIP_WHERE_WRITES_MOVE_CREATION_TIME();
  ProbeWorld w;
  auto reply = w.run("start");
  ASSERT_TRUE(reply) << reply.error();
  const Ledger ledger = w.ledger();
  ASSERT_TRUE(ledger.probe);
  const Probe& probe = *ledger.probe;
  // The reply names the mods folder while the record holds its parent, the user folder. The probe
  // lives 1200 seconds: one created at 5000 expires at 6200. This start already counts as the
  // first of three attempts.
  EXPECT_EQ(*reply,
            (json{{"state", "waiting"},
                  {"probeId", probe.token},
                  {"directory", (w.first / "mods").string()},
                  {"expiresAt", probe.created + 1200},
                  {"attempts", 1},
                  {"maxAttempts", 3},
                  {"message",
                   "已放置1个临时探针。请在BeamNG启动器自行选择启动方式；验证完成后关闭游戏，再安装进服辅助组件。"}}));
  EXPECT_EQ(probe.created, w.clock);
  EXPECT_TRUE(is_probe_token(probe.token));
  EXPECT_EQ(probe.root, w.first.string());
  EXPECT_EQ(probe.owner_uid, kUid);
  EXPECT_EQ(probe.owner_pid, static_cast<std::uint32_t>(platform::current_pid()));
  EXPECT_EQ(ledger.attempted, std::vector<std::string>{w.first.string()});
  EXPECT_EQ(w.launches, 1);

  // Exactly one new folder with the two-line script, recorded by identity and digest.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(w.first / "scripts")) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"qel_directory_probe_" + probe.token});
  const fs::path script = probe_script_path(probe);
  EXPECT_EQ(testing::read_file(script), probe_script_text(probe.deadline, probe.token));
  EXPECT_EQ(sha256_hex(testing::read_file(script)), probe.hash);
  std::error_code open_ec;
  // The identity is taken from the open file, because the digest alone cannot tell the recorded
  // script from a copy with the same text.
  platform::FileHandle f = platform::open_for_reading(script, open_ec);
  EXPECT_EQ(probe_file_id(f).value(), probe.file_id.value());

  // The record is the one thing that says a probe runs: a second start is refused.
  auto again = w.run("start");
  EXPECT_EQ(again.error(), "已有一个目录探针，请完成或取消后再试；不会新增探针。");
  EXPECT_EQ(w.launches, 1);
}

// The real script under the stand-in game: valid Lua whose line the marker rule accepts, and
// silent once its deadline has passed.
TEST(DirectoryProbeStart, TheScriptLogsItsMarkerUntilItsDeadline) {
  if (platform::kOnWindows) GTEST_SKIP() << "Linux only: the stand-in game is this machine's luajit, run through sh";
  // The deadline second itself still counts: with 0 the script must log its marker, and with 1, a
  // second later, no log file may appear.
  for (const std::int64_t past_deadline : {0, 1}) {
    ProbeWorld w;
    const Probe probe = w.start();
    const std::string command = "luajit '" + std::string(QEL_SOURCE_DIR) + "/tests/game-helper/run_scripts.lua' '" +
                                std::string(QEL_SOURCE_DIR) + "' '" + probe.root + "' " +
                                std::to_string(probe.deadline + past_deadline);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const fs::path log = fs::path(probe.root) / "beamng.log";
    if (past_deadline) {
      EXPECT_FALSE(fs::exists(log));
    } else {
      EXPECT_TRUE(probe_log_marker(probe, testing::read_file(log))) << testing::read_file(log);
    }
  }
}

TEST(DirectoryProbeStart, RefusalsComeInOrderAndWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(ProbeWorld&)> arrange;
    const char* sentence;
  } cases[] = {
      {"the game runs", [](ProbeWorld& w) { w.game_starts = {w.clock - 60}; },
       "目录探针需要下次游戏启动才能加载；请先关闭BeamNG游戏，再开始验证。"},
      {"the game runs and a probe exists: the game is named first",
       [](ProbeWorld& w) {
         w.start();
         w.game_starts = {w.clock - 60};
       },
       "目录探针需要下次游戏启动才能加载；请先关闭BeamNG游戏，再开始验证。"},
      {"another process's probe",
       [](ProbeWorld& w) {
         // The probe is written into the ledger only, with another process number and another
         // account and no script on disk. The start is refused all the same, so the record alone
         // decides. The hash is computed from the same deadline and token to keep the record
         // consistent.
         Ledger l = fresh_ledger(w.clock);
         Probe p;
         p.token = std::string(32, 'b');
         p.root = w.second.string();
         p.created = w.clock;
         p.deadline = w.clock + 1200;
         p.hash = sha256_hex(probe_script_text(p.deadline, p.token));
         p.owner_pid = 1;
         p.owner_uid = "20002";
         l.attempted = {p.root};
         l.probe = p;
         ASSERT_TRUE(write_probe_ledger(w.data, l));
       },
       "已有一个目录探针，请完成或取消后再试；不会新增探针。"},
      {"three attempts, the window 86,399 s old",
       [](ProbeWorld& w) {
         // One second short of 86,400, so the three attempts still count. None of the three paths
         // is a candidate here, which shows that the limit counts attempts and not matching
         // folders.
         Ledger l = fresh_ledger(w.clock - 86399);
         l.attempted = {"/x/1", "/x/2", "/x/3"};
         ASSERT_TRUE(write_probe_ledger(w.data, l));
       },
       "24小时内最多验证3个候选目录；请在启动器打开用户文件夹并核对，不再新增探针。"},
      {"every candidate attempted, one with a trailing slash",
       [](ProbeWorld& w) {
         Ledger l = fresh_ledger(w.clock - 10);
         // Two attempts are below the limit of three, so this refusal can come only from having no
         // candidate left. The added slash shows that tried folders are not matched by raw text.
         l.attempted = {w.first.string(), w.second.string() + "/"};
         ASSERT_TRUE(write_probe_ledger(w.data, l));
       },
       "没有未尝试的可信候选目录；请在启动器打开用户文件夹后重新选择。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeWorld w;
    c.arrange(w);
    // Taken after arrange, since some cases have written a ledger or even started a probe by then.
    // A refusal must neither create a ledger nor change a byte of an existing one, and must not
    // add a launch.
    const bool had_record = fs::exists(w.data / kLedgerFileName);
    const std::string before = had_record ? w.ledger_bytes() : "";
    const int launches = w.launches;
    auto reply = w.run("start");
    // If the start wrongly succeeds, its reply is printed in the mismatch; asking a successful
    // result for its error would not be valid.
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.sentence);
    EXPECT_EQ(fs::exists(w.data / kLedgerFileName), had_record);
    if (had_record) {
      EXPECT_EQ(w.ledger_bytes(), before);
    }
    EXPECT_EQ(w.launches, launches);
  }
}

// The player's launcher lives in a Lutris prefix whose game has not run yet: the folders there
// are all another game's, and proving one of them would prove nothing about the player's game.
TEST(DirectoryProbeStart, NoProbeWhileThePlayersLauncherStartsAGameWithoutAFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Lutris runs the game in a Wine prefix of a Linux host";
#endif
  ProbeWorld w;
  // The launcher is placed inside this prefix, which has no BeamNG user folder, while the two
  // default candidates exist elsewhere. The start must refuse without falling back to them, and
  // without using up an attempt.
  const fs::path prefix = mkdirs(w.home / "Games/beamng-drive");
  mkdirs(prefix / "drive_c/users/player/AppData/Local");
  put(w.home / ".config/lutris/games/beamng-drive-1700000000.yml",
      "game:\n  exe: drive_c/BeamNG/BeamNG.drive.exe\n  prefix: " + prefix.string() + "\nsystem: {}\n");
  w.cfg["launcherPath"] =
      put(prefix / "drive_c/users/player/AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe", "MZ").string();
  auto reply = w.run("start");
  EXPECT_EQ(reply ? reply->dump() : reply.error(),
            "BeamMP 启动器所在的Lutris（Wine：" + prefix.string() +
                "）中还没有运行过游戏，尚无游戏用户目录；请先通过该启动器打开一次游戏，游戏运行后再继续。");
  EXPECT_FALSE(fs::exists(w.data / kLedgerFileName));
  EXPECT_EQ(w.launches, 0);
}

TEST(DirectoryProbeStart, TheAttemptWindowRestarts) {
  struct Case {
    const char* what;
    std::int64_t since_offset;  // from now
  } cases[] = {{"a day has passed", -86400}, {"the window lies in the future", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeWorld w;
    // The offset may be negative, so the sum is made with signed numbers and converted back
    // afterwards.
    Ledger l = fresh_ledger(static_cast<std::uint64_t>(static_cast<std::int64_t>(w.clock) + c.since_offset));
    // In a live window this list would block the start twice over: three attempts are used up and
    // both candidates are tried. A successful start therefore shows that the whole list was
    // dropped, not just shortened.
    l.attempted = {w.first.string(), w.second.string(), "/x/3"};
    ASSERT_TRUE(write_probe_ledger(w.data, l));
    auto reply = w.run("start");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["attempts"], 1);
    // The new window begins at the present clock and holds just the folder of this start.
    EXPECT_EQ(w.ledger().since, w.clock);
    EXPECT_EQ(w.ledger().attempted, std::vector<std::string>{w.first.string()});
  }
}

TEST(DirectoryProbeStart, ATriedCandidateIsSkippedWhateverItsTrust) {
  ProbeWorld w;
  Ledger l = fresh_ledger(w.clock - 10);
  l.attempted = {w.first.string()};
  ASSERT_TRUE(write_probe_ledger(w.data, l));
  auto reply = w.run("start");
  ASSERT_TRUE(reply) << reply.error();
  // The first candidate is in the list, so the second is taken. The window is 10 seconds old and
  // goes on, which makes this attempt number two.
  EXPECT_EQ((*reply)["directory"], (w.second / "mods").string());
  EXPECT_EQ((*reply)["attempts"], 2);
}

TEST(DirectoryProbeStart, AFolderTriedInOtherLetterCase) {
  // On Linux /x/Game and /x/game are two roots, so an attempt on the upper-cased spelling does
  // not count for the real folder; Windows names one folder in any letter case, so it does.
  ProbeWorld w;
  Ledger l = fresh_ledger(w.clock - 10);
  std::string upper = w.first.string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // If upper-casing changed nothing, the test would merely repeat the case of an identical path.
  ASSERT_NE(upper, w.first.string());
  l.attempted = {upper};
  ASSERT_TRUE(write_probe_ledger(w.data, l));
  auto reply = w.run("start");
  ASSERT_TRUE(reply) << reply.error();
#ifdef _WIN32
  EXPECT_EQ((*reply)["directory"], (w.second / "mods").string());
#else
  EXPECT_EQ((*reply)["directory"], (w.first / "mods").string());
#endif
}

// Failing once the record holds the probe: the record and the attempt stay, nothing of the
// user's is replaced or followed, and no second probe can start.
TEST(DirectoryProbeStart, FailuresAfterTheRecordKeepIt) {
  struct Case {
    const char* what;
    std::function<void(ProbeWorld&)> arrange;
    const char* sentence;
  } cases[] = {
      {"scripts is a file", [](ProbeWorld& w) { put(w.first / "scripts", "mine"); },
       "探针目录异常或含重解析点，未执行清理"},
#ifndef _WIN32  // Wine cannot make links
      {"scripts is a link",
       [](ProbeWorld& w) { fs::create_directory_symlink(mkdirs(w.base / "elsewhere"), w.first / "scripts"); },
       "探针目录异常或含重解析点，未执行清理"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeWorld w;
    c.arrange(w);
    auto reply = w.run("start");
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.sentence);
    const Ledger l = w.ledger();
    ASSERT_TRUE(l.probe);
    // The record is written before the script, and the file's identity can be added only when
    // there is a file. Here creation failed, so the field stays empty while the probe and its
    // attempt remain.
    EXPECT_FALSE(l.probe->file_id);
    EXPECT_EQ(l.attempted, std::vector<std::string>{w.first.string()});
    EXPECT_EQ(w.launches, 0);
    // Had the link been followed, the probe's folder would have turned up in its target.
    EXPECT_FALSE(fs::exists(w.base / "elsewhere" / ("qel_directory_probe_" + l.probe->token)));
    EXPECT_EQ(w.run("start").error(), "已有一个目录探针，请完成或取消后再试；不会新增探针。");
    if (fs::is_regular_file(w.first / "scripts")) {
      EXPECT_EQ(testing::read_file(w.first / "scripts"), "mine");
    }
  }
}

// A cancel at any moment of a start: either nothing was made, or what was made is taken back
// (the attempt still counts); the launcher opens only before the cancel is seen.
TEST(DirectoryProbeStart, ACancelAtAnyMomentLeavesNoProbe) {
  QEL_SKIP_WHERE_WRITES_MOVE_CREATION_TIME();
  // Each round moves the simulated cancel one read later. With 3, reads one and two return the
  // true number and the third onwards returns one more. Counting begins at 2 because a change
  // already present at the first read would look like the starting value. The loop ends when a
  // start finishes before the change is reached.
  for (int moved_at_read = 2;; ++moved_at_read) {
    SCOPED_TRACE(moved_at_read);
    ProbeWorld w;
    int reads = 0;
    w.generation_filter = [&](std::uint64_t g) { return ++reads >= moved_at_read ? g + 1 : g; };
    auto reply = w.run("start");
    if (reply) {
      EXPECT_EQ(w.launches, 1);  // the cancel came after the whole start
      EXPECT_TRUE(w.ledger().probe);
      break;
    }
    const std::string sentence = reply.error();
    EXPECT_TRUE(sentence == kNotCreated || sentence == kNoLauncher || sentence == "已取消目录验证，临时探针已清理")
        << sentence;
    const bool recorded = fs::exists(w.data / kLedgerFileName);
    // A cancel may come before the ledger exists, so a missing file is accepted. Once it exists,
    // the probe must be gone from it and the attempt must remain.
    if (recorded) {
      EXPECT_FALSE(w.ledger().probe);
      EXPECT_EQ(w.ledger().attempted, std::vector<std::string>{w.first.string()});
    }
    // The scripts folder may stay behind after the cleanup, but nothing may be left in it.
    if (fs::exists(w.first / "scripts")) {
      EXPECT_TRUE(fs::is_empty(w.first / "scripts"));
    }
    // Of the three sentences, the one about a cleaned-up probe is the only one that follows a
    // launch; the other two require that the launcher was never opened.
    EXPECT_EQ(w.launches, sentence == "已取消目录验证，临时探针已清理" ? 1 : 0);
    if (sentence == kNoLauncher) {
      EXPECT_TRUE(recorded);
    }
    // Stops the loop with a failure if starts keep reporting a cancel however late it comes.
    ASSERT_LT(moved_at_read, 50);
  }
}

TEST(DirectoryProbeStart, CancelsDuringTheLauncherStartTakeTheProbeBack) {
  QEL_SKIP_WHERE_WRITES_MOVE_CREATION_TIME();
  struct Case {
    const char* what;
    std::function<void(ProbeWorld&)> during;
    const char* sentence;
  } cases[] = {
      {"an account switch", [](ProbeWorld& w) { w.account.set_account("20002"); }, "账号已变化，原操作已停止"},
      {"quitting", [](ProbeWorld& w) { w.probes->cancel_own_directory_probe(); }, "已取消目录验证，临时探针已清理"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeWorld w;
    w.during_launch = [&] { c.during(w); };
    auto reply = w.run("start");
    // An account switch cancels the probe as quitting does, but the reply names the account
    // change. The cleanup is the same in both cases.
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.sentence);
    EXPECT_FALSE(w.ledger().probe);
    EXPECT_EQ(w.ledger().attempted, std::vector<std::string>{w.first.string()});
    EXPECT_TRUE(fs::is_empty(w.first / "scripts"));
  }
  // A failed launcher start takes the probe back too, with the launcher's sentence.
  ProbeWorld w;
  auto env = w.env();
  env.start_launcher = [](const std::string&, const std::string&, bool) -> Result<json> {
    return fail("无法打开启动器，请检查权限或安全软件拦截");
  };
  EXPECT_EQ(run_directory_probe("start", std::nullopt, env).error(), "无法打开启动器，请检查权限或安全软件拦截");
  EXPECT_FALSE(w.ledger().probe);
  EXPECT_TRUE(fs::is_empty(w.first / "scripts"));
  // This differs from a cancel during the launch, where the attempt stays in the list: a launcher
  // that fails to open gives the attempt back, so the same folder can be tried again.
  EXPECT_TRUE(w.ledger().attempted.empty()) << "an attempt that never reached the game does not count";
}

TEST(DirectoryProbeStatus, Table) {
  QEL_SKIP_WHERE_WRITES_MOVE_CREATION_TIME();
  struct Case {
    const char* what;
    std::function<void(ProbeWorld&, const Probe&)> arrange;
    const char* state;    // nullptr: a refusal
    const char* message;  // the reply's message or the refusal
    bool files_stay;
  } cases[] = {
      {"at the deadline second the log is still read",
       [](ProbeWorld& w, const Probe& p) {
         // The deadline is inclusive here as well. The game may have started before the probe,
         // here by 100 seconds, as long as the log is recent enough.
         w.clock = p.deadline;
         w.game_starts = {p.created - 100};
         w.log(p, marker_line(p.token), p.deadline);
       },
       "verified", "已确认游戏实际读取此目录，临时探针已清理。首次安装辅助组件前，请关闭游戏，再点击一键进服。", false},
      {"one second after the deadline it has expired",
       [](ProbeWorld& w, const Probe& p) {
         // The log holds a valid marker, but expiry is decided first, so the probe ends
         // unconfirmed and is removed.
         w.clock = p.deadline + 1;
         w.game_starts = {p.created - 100};
         w.log(p, marker_line(p.token), p.deadline);
       },
       "unconfirmed", "临时探针已清理。目录尚未确认，不会自动向其他目录安装或继续放置探针。", false},
      {"the installation changed",
       [](ProbeWorld& w, const Probe&) { w.cfg["launcherPath"] = "/opt/Other/BeamMP-Launcher.exe"; }, "unconfirmed",
       "临时探针已清理。目录尚未确认，不会自动向其他目录安装或继续放置探针。", false},
      {"no game", [](ProbeWorld& w, const Probe& p) { w.log(p, marker_line(p.token), p.created); }, "waiting", kWaiting,
       true},
      {"two games",
       [](ProbeWorld& w, const Probe& p) {
         // The marker is there and its time fits, yet with two games running the directory is not
         // confirmed; the probe stays so that a later status can decide.
         w.game_starts = {p.created, p.created};
         w.log(p, marker_line(p.token), p.created);
       },
       "waiting", kSeveral, true},
      {"log written 2 s before the probe",
       [](ProbeWorld& w, const Probe& p) {
         // A log may be up to 2 seconds older than the probe. For a probe created at 1000, a log
         // from 998 verifies it and one from 997, the next case, does not.
         w.game_starts = {p.created - 100};
         w.log(p, marker_line(p.token), p.created - 2);
       },
       "verified", "已确认游戏实际读取此目录，临时探针已清理。首次安装辅助组件前，请关闭游戏，再点击一键进服。", false},
      {"log written 3 s before the probe",
       [](ProbeWorld& w, const Probe& p) {
         w.game_starts = {p.created - 100};
         w.log(p, marker_line(p.token), p.created - 3);
       },
       "waiting", kWaiting, true},
      {"log written 3 s before the game started",
       [](ProbeWorld& w, const Probe& p) {
         // The log is newer than the probe but 3 seconds older than the game, so it belongs to an
         // earlier run. With creation at 1000 the game starts at 1050 and the log is from 1047.
         // The clock moves to 1060 so that the game's start is not in the future.
         w.game_starts = {p.created + 50};
         w.clock = p.created + 60;
         w.log(p, marker_line(p.token), p.created + 47);
       },
       "waiting", kWaiting, true},
      {"the marker of another probe",
       [](ProbeWorld& w, const Probe& p) {
         w.game_starts = {p.created - 100};
         w.log(p, marker_line(std::string(32, 'c')), p.created);
       },
       "waiting", kWaiting, true},
      {"the marker only in the middle of a 200 KiB log",
       [](ProbeWorld& w, const Probe& p) {
         w.game_starts = {p.created - 100};
         // The marker has more than 100 KiB on either side, so it is far from both the start and
         // the end of the log. Waiting is the expected answer: a marker that deep is not found.
         const std::string filler(100 * 1024, 'x');
         w.log(p, filler + "\n" + marker_line(p.token) + filler + "\n", p.created);
       },
       "waiting", kWaiting, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeWorld w;
    const Probe probe = w.start();
    c.arrange(w, probe);
    auto reply = w.run("status", probe.token);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["state"], c.state);
    EXPECT_EQ((*reply)["message"], c.message);
    EXPECT_EQ(fs::exists(probe_script_path(probe)), c.files_stay);
    const Ledger l = w.ledger();
    // Record and files go together: a waiting probe keeps both, and one that is verified or
    // unconfirmed loses both.
    EXPECT_EQ(l.probe.has_value(), c.files_stay);
    if (std::string(c.state) == "waiting") {
      EXPECT_EQ((*reply)["probeId"], probe.token);
    }
    if (std::string(c.state) == "verified") {
      EXPECT_EQ((*reply)["directory"], (w.first / "mods").string());
      // The proof is stored with the probe's fingerprint as well as the folder, so it stays tied
      // to the installation it was made for.
      EXPECT_EQ(l.verified, (Verified{probe.root, probe.fingerprint}));
      EXPECT_FALSE(fs::exists(probe_directory_path(probe)));
    } else {
      EXPECT_FALSE(l.verified);
    }
  }
}

TEST(DirectoryProbeStatus, RefusalsKeepTheProbe) {
  QEL_SKIP_WHERE_WRITES_MOVE_CREATION_TIME();
  struct Case {
    const char* what;
    std::string action;
    std::function<std::optional<std::string>(ProbeWorld&, const Probe&)> arrange;  // the probeId to send
    const char* sentence;
  } cases[] = {
      {"probeId in other letter case", "status",
       [](ProbeWorld&, const Probe& p) {
         // Upper case is still a well-formed token, as the ProbeToken test shows, but the id must
         // match the recorded text exactly.
         std::string upper = p.token;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       },
       "目录探针标识不匹配，未清理任何文件"},
      {"no probeId", "cancel", [](ProbeWorld&, const Probe&) { return std::nullopt; },
       "目录探针标识不匹配，未清理任何文件"},
      {"another account's probe", "cancel",
       [](ProbeWorld& w, const Probe& p) {
         // The owner is changed in the ledger after a normal start, so the id still matches and
         // the account is the one thing that differs.
         Ledger l = w.ledger();
         l.probe->owner_uid = "20002";
         EXPECT_TRUE(write_probe_ledger(w.data, l));
         return p.token;
       },
       "当前账号未拥有此目录探针，未执行操作"},
      {"a script changed by someone else", "cancel",
       [](ProbeWorld&, const Probe& p) {
         // The new content no longer has the recorded digest. Cancel then leaves the file alone
         // and keeps the record, which also blocks further starts.
         put(probe_script_path(p), "os.execute('x')");
         return p.token;
       },
       "探针内容已变化，保留文件并停止新探针"},
      {"Start with a capital letter", "Start", [](ProbeWorld&, const Probe& p) { return p.token; }, "未知目录验证操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeWorld w;
    const Probe probe = w.start();
    const auto id = c.arrange(w, probe);
    // Read after arrange, because one case rewrites the ledger itself; the refusal has to leave
    // these bytes as they are.
    const std::string before = w.ledger_bytes();
    auto reply = w.run(c.action, id);
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.sentence);
    EXPECT_TRUE(fs::exists(probe_script_path(probe)));
    EXPECT_EQ(w.ledger_bytes(), before);
  }
}

TEST(DirectoryProbeCancel, RemovesOnlyWhatThereIs) {
  QEL_SKIP_WHERE_WRITES_MOVE_CREATION_TIME();
  ProbeWorld w;
  // Nothing recorded: answered, and no record or lock file made.
  auto none = w.run("cancel");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, (json{{"state", "cancelled"}, {"message", "当前没有待清理的目录探针"}}));
  // ProbeWorld does not create the data folder, so its absence shows that this cancel wrote
  // nothing at all.
  EXPECT_FALSE(fs::exists(w.data));

  const Probe probe = w.start();
  auto done = w.run("cancel", probe.token);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (json{{"state", "cancelled"},
                         {"message", "临时探针已清理。目录尚未确认，不会自动向其他目录安装或继续放置探针。"}}));
  EXPECT_FALSE(fs::exists(probe_directory_path(probe)));
  EXPECT_FALSE(w.ledger().probe);
  // Cancelling does not give the attempt back; the folder still counts as tried in this window.
  EXPECT_EQ(w.ledger().attempted.size(), 1u);

  // Signed out: the preparation's own sentence.
  w.account.clear_account();
  // No probe is left at this point, yet the answer is about signing in, so the account is checked
  // before the record.
  EXPECT_EQ(w.run("status", probe.token).error(), "请先确认下载站登录状态，再使用授权功能");
}

TEST(ProbeLogMarker, Lines) {
  Probe p;
  p.token = std::string(31, 'd') + "1";
  // Two forms are accepted. The name and the marker joined by a bar count anywhere, even with text
  // right behind them. Otherwise the name and the marker must share a line and the marker must end
  // it, apart from white space such as a carriage return or the wide space U+3000; a trailing x is
  // enough to reject it.
  const std::string m = "QEL_DIR_PROBE_V1:" + p.token;
  struct Case {
    std::string text;
    bool seen;
  } cases[] = {
      {"0.1|I|qelDirectoryProbe|" + m + "\n", true},
      {"1.0|I|qelDirectoryProbe|" + m + "tail", true},  // the fixed form anywhere
      {"[I] qelDirectoryProbe says " + m + " \r\nnext", true},
      {"[I] qelDirectoryProbe says " + m + "\u3000\n", true},
      {"[I] qelDirectoryProbe says " + m + "x\n", false},
      {"[I] someone else " + m + "\n", false},
      {"qelDirectoryProbe\n" + m + "\n", false},
      {"0.1|I|qelDirectoryProbe|QEL_DIR_PROBE_V1:" + std::string(32, 'e') + "\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_log_marker(p, c.text), c.seen) << c.text;
}

}  // namespace
}  // namespace qel::game_directory
