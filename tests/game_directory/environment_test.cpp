#include "game_directory/environment.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_program.hpp"
#include "game_directory/ledger.hpp"
#include "game_folder_support.hpp"
#include "platform/host.hpp"
#include "platform/known_folders.hpp"

namespace qel::game_directory {
namespace {

using platform::ProcessRow;
using platform::ProcessTable;
using testing::FakeProgram;
using testing::TempDir;

// The short name stays "BeamNG.drive.x6", the 15 characters Linux keeps, whatever `name` is
// passed, so the cases that vary `name` are decided by the image path. Start ticks are 100 times
// the pid: at 100 ticks per second, pid 20 started 20 seconds after boot.
ProcessRow game(int pid, int ppid, std::string name = "BeamNG.drive.x64.exe") {
  return ProcessRow{pid, ppid, 100 * static_cast<std::uint64_t>(pid), "BeamNG.drive.x6", "/games/bin/" + name};
}

// A Windows program as Wine runs it under Steam Play: the image is Proton's loader, the
// program is named in the command line and in the process name.
ProcessRow wine(int pid, int ppid, std::string program) {
  // Both separators are searched, so Windows and Unix paths work. Without a separator find_last_of
  // gives npos, and npos + 1 wraps to 0, which keeps the whole text as the name.
  const std::string name = program.substr(program.find_last_of("\\/") + 1);
  return ProcessRow{pid,
                    ppid,
                    100 * static_cast<std::uint64_t>(pid),
                    name.substr(0, 15),
                    "/home/u/.steam/steam/steamapps/common/Proton 8.0/dist/bin/wine64-preloader",
                    program};
}

// The short name is "bash" for every image, so a test that passes a launcher's path here can only
// have it recognised by that path.
ProcessRow other(int pid, int ppid, std::string image = "/usr/bin/bash") {
  return ProcessRow{pid, ppid, 0, "bash", image};
}

// A round boot time and 100 ticks per second let expected start times be worked out by hand. The
// field comm_bytes keeps its default here; the Windows tables overwrite it afterwards.
ProcessTable table_of(std::vector<ProcessRow> rows) {
  ProcessTable t;
  t.rows = std::move(rows);
  t.boot_time_s = 1'700'000'000;
  t.ticks_per_second = 100;
  return t;
}

// Keeps the order of the list, so comparing its result also checks the order in which games are
// reported.
std::vector<std::uint32_t> pids_of(const std::vector<GameProcess>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& p : list) out.push_back(p.pid);
  return out;
}

TEST(GameProcessScan, ScriptedTables) {
  std::vector<ProcessRow> many;
  std::vector<std::uint32_t> many_pids;
  // Pids 1000 to 1127, all with parent 1, which is not in the table: every row is a root of its
  // own, and none is hidden as another's child.
  for (int i = 0; i < 128; ++i) {
    many.push_back(game(1000 + i, 1));
    many_pids.push_back(static_cast<std::uint32_t>(1000 + i));
  }
  std::vector<ProcessRow> too_many = many;
  // Pid 2000 lies outside the range above, so this table fails for its 129th instance and not for
  // a repeated pid.
  too_many.push_back(game(2000, 1));
  // Only the cut-off name is left to judge by. It matches the game's first 15 characters, so the
  // row may be a game whose path is unknown, and the scan fails rather than leave it out.
  ProcessRow unreadable_game{40, 1, 0, "BeamNG.drive.x6", std::nullopt};
  ProcessRow unreadable_other{41, 1, 0, "kworker/0:1", std::nullopt};

  // An empty `roots` list means the scan succeeds and finds no game. A game is a root when its
  // parent is not a game: pid 7 under the shell 5 counts, while 22 under 21 under 20 does not. Two
  // games that are each other's parent leave no root at all, which must be a failure and not
  // "nothing runs".
  const struct {
    const char* what;
    std::vector<ProcessRow> rows;
    std::optional<std::vector<std::uint32_t>> roots;  // nothing: the scan fails
  } cases[] = {
      {"nothing runs", {other(1, 0), other(2, 1)}, std::vector<std::uint32_t>{}},
      {"names compared lower-cased",
       {game(10, 1, "beamng.DRIVE.X64.EXE"), game(11, 1, "BEAMNG.DRIVE.X86.exe")},
       std::vector<std::uint32_t>{10, 11}},
      {"the Linux build counts", {game(12, 1, "BeamNG.drive.x64")}, std::vector<std::uint32_t>{12}},
      {"extra characters do not count",
       {game(13, 1, "BeamNG.drive.x64.exe.bak"), game(14, 1, "xBeamNG.drive.x64.exe"), game(15, 1, "BeamNG.drive.exe")},
       std::vector<std::uint32_t>{}},
      {"a child of the game is hidden", {game(20, 1), game(21, 20), game(22, 21)}, std::vector<std::uint32_t>{20}},
      {"a child listed before its parent is hidden", {game(21, 30), game(30, 1)}, std::vector<std::uint32_t>{30}},
      {"two independent instances in list order",
       {game(31, 1), other(5, 1), game(7, 5)},
       std::vector<std::uint32_t>{31, 7}},
      {"128 instances pass", many, many_pids},
      {"129 instances fail", too_many, std::nullopt},
      {"two that name each other as parent", {game(50, 51), game(51, 50)}, std::nullopt},
      {"a process that is its own parent", {game(52, 52)}, std::nullopt},
      {"a game the scan cannot open", {game(60, 1), unreadable_game}, std::nullopt},
      {"an unreadable process that is no game", {game(61, 1), unreadable_other}, std::vector<std::uint32_t>{61}},
      {"the Windows build under Wine, by the program Wine names",
       {wine(70, 1, "C:\\Program Files\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe"),
        other(71, 1, "/usr/bin/wineserver")},
       std::vector<std::uint32_t>{70}},
      {"a Unix path given to Wine",
       {wine(72, 1, "/games/BeamNG.drive/BeamNG.drive.x64.exe")},
       std::vector<std::uint32_t>{72}},
      {"Wine running other programs",
       {wine(73, 1, "C:\\windows\\system32\\services.exe"), wine(74, 1, "Z:\\BeamNG.drive.x64.exe.bak")},
       std::vector<std::uint32_t>{}},
      {"a child of the game under Wine is hidden",
       {wine(75, 1, "Z:\\g\\BeamNG.drive.x64.exe"), wine(76, 75, "Z:\\g\\BeamNG.drive.x64.exe")},
       std::vector<std::uint32_t>{75}},
  };
  for (const auto& c : cases) {
    auto found = find_game_processes(table_of(c.rows));
    // Comparing success first makes the dereference of `c.roots` below valid: past this line, a
    // found list implies an expected one. A mismatch ends the whole test, so later cases do not
    // run.
    ASSERT_EQ(found.has_value(), c.roots.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(pids_of(*found), *c.roots) << c.what;
    }
  }
}

// The Windows process list: every process by its whole executable file name, and no image
// path for one the scan cannot open (a game running elevated while the client is not).
TEST(GameProcessScan, WindowsTables) {
  // The process name and the file name in the path are the same full text, unlike game(), where
  // the name is cut.
  const auto win_game = [](int pid, int ppid, std::string name = "BeamNG.drive.x64.exe") {
    return ProcessRow{pid, ppid, 100, name, "C:\\Games\\BeamNG.drive\\Bin64\\" + name};
  };
  // With no image path, the name alone must decide whether the scan fails.
  const auto unopened = [](int pid, std::string name) { return ProcessRow{pid, 1, 100, name, std::nullopt}; };
  const struct {
    const char* what;
    std::vector<ProcessRow> rows;
    std::optional<std::vector<std::uint32_t>> roots;  // nothing: the scan fails
  } cases[] = {
      {"an opened game", {unopened(4, "System"), win_game(10, 1)}, std::vector<std::uint32_t>{10}},
      {"a child of the game is hidden",
       {win_game(20, 1), win_game(21, 20, "BeamNG.drive.x86.exe")},
       std::vector<std::uint32_t>{20}},
      {"an elevated game", {win_game(30, 1), unopened(31, "BeamNG.drive.x64.exe")}, std::nullopt},
      {"an elevated game in capitals", {unopened(32, "BEAMNG.DRIVE.X86.EXE")}, std::nullopt},
      {"an unopened process that only begins like the game",
       {unopened(33, "BeamNG.drive.x64.exe.bak")},
       std::vector<std::uint32_t>{}},
      {"unopened system processes",
       {unopened(34, "csrss.exe"), unopened(35, "BeamNG.drive.x6")},
       std::vector<std::uint32_t>{}},
  };
  for (const auto& c : cases) {
    ProcessTable table = table_of(c.rows);
    // Zero makes the names count as whole, not cut to a fixed length. That is why an unopened
    // "BeamNG.drive.x6" passes as some other program here, while the same name without a path
    // fails the scan in ScriptedTables.
    table.comm_bytes = 0;
    auto found = find_game_processes(table);
    ASSERT_EQ(found.has_value(), c.roots.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(pids_of(*found), *c.roots) << c.what;
    }
  }
}

TEST(GameProcessScan, RootCarriesImagePathAndStartSeconds) {
  // Pid 21 is a child of 20 and hidden, so the single entry must carry the values of pid 20.
  auto found = find_game_processes(table_of({game(20, 1), game(21, 20)}));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].image_path, "/games/bin/BeamNG.drive.x64.exe");
  EXPECT_EQ((*found)[0].started, 1'700'000'000u + 20u);  // 2000 ticks at 100 per second
}

TEST(GameProcessScan, AWineRunGameCarriesTheWindowsPathWineReports) {
  // The row's image is Proton's loader, so reporting the image would lose the game's folder. The
  // path must come from the command line and keep its backslashes.
  auto found = find_game_processes(table_of({wine(80, 1, "Z:\\home\\u\\BeamNG.drive\\BeamNG.drive.x64.exe")}));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].image_path, "Z:\\home\\u\\BeamNG.drive\\BeamNG.drive.x64.exe");
  // Pid 80 has 8000 start ticks, which is 80 seconds after boot.
  EXPECT_EQ((*found)[0].started, 1'700'000'000u + 80u);
}

// The launchers that run come with the games, from the same walk: the Linux launcher by its
// image, the Windows one under Wine by the Windows path Wine reports, in any letter case.
TEST(GameEnvironment, RunningLaunchersAsTheListReportsThem) {
  TempDir home;
  auto env = testing::env_of({{"HOME", home.path().string()}});
  const std::string windows = "C:\\users\\steamuser\\AppData\\Roaming\\BeamMP-Launcher\\BeamMP-Launcher.exe";
  auto found = detect_game_environment(env, [&] {
    return platform::ProcessWalk(table_of({other(5, 1, "/opt/BeamMP/BeamMP-Launcher"), wine(6, 1, windows),
                                           other(7, 1, "/opt/x/beammp-launcher.EXE"),
                                           other(8, 1, "/opt/BeamMP/BeamMP-Launcher.sh"), game(9, 1)}));
  });
  ASSERT_TRUE(found) << found.error();
  // Launchers keep list order and their original spelling. The row ending in ".sh" is left out
  // because the whole file name must match, and the game in the same table goes to `processes`
  // only.
  EXPECT_EQ(found->launchers,
            (std::vector<std::string>{"/opt/BeamMP/BeamMP-Launcher", windows, "/opt/x/beammp-launcher.EXE"}));
  EXPECT_EQ(pids_of(found->processes), (std::vector<std::uint32_t>{9}));
}

TEST(GameEnvironment, KnownFoldersAndScanFailure) {
  TempDir home;
  // HOME points into the temporary folder, so on Linux the expected folders do not depend on who
  // runs the test.
  auto env = testing::env_of({{"HOME", home.path().string()}});
  auto ok = detect_game_environment(env, [] { return platform::ProcessWalk(table_of({other(1, 0)})); });
  ASSERT_TRUE(ok) << ok.error();
  // Linux finds them from HOME; Windows asks the shell.
  EXPECT_EQ(ok->local_app_data, platform::kOnWindows ? *platform::local_app_data_dir() : home.path() / ".local/share");
  EXPECT_EQ(ok->documents, platform::kOnWindows ? platform::documents_dir() : home.path() / "Documents");
  EXPECT_FALSE(ok->process_scan_failed);

  // A walk that breaks off does not fail the detection: the folders are still usable, and the flag
  // tells callers that the empty process list proves nothing.
  auto broken = detect_game_environment(
      env, [] { return platform::ProcessWalk(platform::ProcessWalkFailure::broken_off("/proc: gone (os error 2)")); });
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->process_scan_failed);
  EXPECT_TRUE(broken->processes.empty());

  // The same pid listed twice makes the table contradictory, which counts as a failed scan and not
  // as one game or two.
  auto relisted = detect_game_environment(env, [] {
    return platform::ProcessWalk(table_of({game(9, 1), game(9, 1)}));
  });
  ASSERT_TRUE(relisted);
  EXPECT_TRUE(relisted->process_scan_failed);

  const auto nothing_runs = [] { return platform::ProcessWalk(table_of({})); };
  // The two folders are not equally needed: without the local data folder detection ends in an
  // error, while a missing documents folder is passed on as absent. The error text is compared
  // exactly, so rewording it must be done here too.
  auto no_local = detect_game_environment(KnownFolders{std::nullopt, home.path() / "Documents"}, nothing_runs);
  ASSERT_FALSE(no_local);
  EXPECT_EQ(no_local.error(), "无法定位当前Windows用户的数据目录");
  auto no_documents = detect_game_environment(KnownFolders{home.path() / "local", std::nullopt}, nothing_runs);
  ASSERT_TRUE(no_documents);
  EXPECT_EQ(no_documents->local_app_data, home.path() / "local");
  EXPECT_EQ(no_documents->documents, std::nullopt);
  // Only off Windows does an empty environment hide the folder, because Windows does not take it
  // from HOME.
  if (!platform::kOnWindows) {
    auto no_home = detect_game_environment(testing::env_of({}), nothing_runs);
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error(), "无法定位当前Windows用户的数据目录");
  }
}

// Runs the detection against real processes. The known folders come from the actual environment,
// so each test checks that detection succeeded before it looks at the process list.
class RunningFakeGame : public ::testing::Test {
 protected:
  void SetUp() override { QEL_SKIP_WITHOUT_FAKES(); }
  Result<GameEnvironment> detect() {
    return detect_game_environment(platform::process_env(), testing::walk_own_children);
  }
  // As a fixture member it outlives the FakeProgram locals of a test body, so the folder their
  // programs were placed in still exists when they are destroyed.
  TempDir dir;
};

TEST_F(RunningFakeGame, NothingRunningIsAnEmptyListNotAFailure) {
  auto env = detect();
  ASSERT_TRUE(env) << env.error();
  EXPECT_FALSE(env->process_scan_failed);
  EXPECT_TRUE(env->processes.empty());
}

TEST_F(RunningFakeGame, ListedWithImagePathAndStartTimeWhileItsChildIsHidden) {
  // Taken before the start, and `after` once it has returned, so the two readings bracket the
  // moment the process began.
  const std::uint64_t before = unix_time_s();
  auto fake = FakeProgram::start("game", dir / "Bin64", "BeamNG.drive.x64.exe", {"--spawn-child"}, 2);
  ASSERT_TRUE(fake);
  const std::uint64_t after = unix_time_s();
  auto env = detect();
  ASSERT_TRUE(env) << env.error();
  ASSERT_FALSE(env->process_scan_failed);
  ASSERT_EQ(env->processes.size(), 1u);
  const GameProcess& p = env->processes[0];
  EXPECT_EQ(p.pid, static_cast<std::uint32_t>(fake->pid()));
  EXPECT_EQ(p.image_path, dir.path() / "Bin64/BeamNG.drive.x64.exe");
  // One second of slack on either side covers rounding, since start times are built from a boot
  // time in whole seconds. With both readings at 100, a start from 99 to 101 passes. Adding to
  // `started` avoids an unsigned subtraction.
  EXPECT_GE(p.started + 1, before);
  EXPECT_LE(p.started, after + 1);
}

TEST_F(RunningFakeGame, TwoIndependentCopiesBothListedInWalkOrder) {
  auto first = FakeProgram::start("game", dir / "a", "BeamNG.drive.x64.exe");
  auto second = FakeProgram::start("game", dir / "b", "beamng.drive.x86.EXE");
  ASSERT_TRUE(first && second);
  // The expected order is read from a walk instead of assumed from the start order, because pids
  // need not rise from one start to the next.
  auto walk = testing::walk_own_children();
  ASSERT_TRUE(walk);
  std::vector<std::uint32_t> walk_order;
  for (const auto& row : walk->rows) {
    if (row.pid == first->pid() || row.pid == second->pid()) walk_order.push_back(static_cast<std::uint32_t>(row.pid));
  }
  auto env = detect();
  ASSERT_TRUE(env);
  EXPECT_EQ(pids_of(env->processes), walk_order);
  // Without this, two walks that both missed the programs would compare equal as empty lists.
  EXPECT_EQ(walk_order.size(), 2u);
}

TEST_F(RunningFakeGame, AStandInNamedAsWineNamesTheGameIsListed) {
  // Wine's loader running the Windows build: the walk sees the loader as image, and the
  // Windows program in the command line and the process name.
  const std::string program =
      "C:\\Program Files (x86)\\Steam\\steamapps\\common\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe";
  auto fake = FakeProgram::start("wine", dir / "Proton/dist/bin", "wine64-preloader", {program});
  ASSERT_TRUE(fake);
  auto walk = testing::walk_own_children();
  ASSERT_TRUE(walk);
  // Points into `walk->rows`, so `walk` must stay alive and unchanged while the row is used.
  const platform::ProcessRow* row = nullptr;
  for (const auto& r : walk->rows)
    if (r.pid == fake->pid()) row = &r;
  ASSERT_TRUE(row);
  // These three checks confirm that the real walk yields the same shape of row that wine() builds
  // by hand: a cut name, the full program from the command line, and a file name derived from that
  // program.
  EXPECT_EQ(row->comm, "BeamNG.drive.x6");
  EXPECT_EQ(row->wine_program, program);
  EXPECT_EQ(platform::program_name(*row), "BeamNG.drive.x64.exe");

  auto env = detect();
  ASSERT_TRUE(env) << env.error();
  ASSERT_FALSE(env->process_scan_failed);
  ASSERT_EQ(env->processes.size(), 1u) << "a running game is not taken for a stopped one";
  EXPECT_EQ(env->processes[0].pid, static_cast<std::uint32_t>(fake->pid()));
  EXPECT_EQ(env->processes[0].image_path, program);
}

}  // namespace
}  // namespace qel::game_directory
