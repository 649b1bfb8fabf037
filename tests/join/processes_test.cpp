/*
 * Pins down how a process list becomes two answers: whether the game is running, and which
 * launchers are running. The tests hand the functions a walker, a callable that returns either a
 * table of rows or a failure, so made-up lists stand in for the system's. An answer is a value or
 * an error sentence, and doubt about a matching process must give the sentence, since "not
 * running" would be a false statement. Linux, Wine and Windows rows get separate tests, because
 * the name that identifies a program sits in a different field. The last test uses the platform's
 * real walk on a started program.
 */
#include "join/processes.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_program.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::join {
namespace {

using platform::ProcessRow;
using platform::ProcessTable;

platform::ProcessWalker scripted(std::vector<ProcessRow> rows) {
  // The lambda holds its own copy of the rows, so the walker stays usable after the argument is
  // gone and gives the same table on repeated calls.
  return [rows]() -> platform::ProcessWalk { return ProcessTable{rows, 1'700'000'000, 100}; };
}
// A walk that broke off part way, and one that got no list at all.
platform::ProcessWalker broken_walk() {
  return []() -> platform::ProcessWalk {
    // This text differs from the sentences the tests expect, so they also show that the system's
    // wording is replaced by the caller's own.
    return platform::ProcessWalkFailure::broken_off("No such process (os error 3)");
  };
}
platform::ProcessWalker no_snapshot() {
  return []() -> platform::ProcessWalk {
    return platform::ProcessWalkFailure::snapshot_failed("Not enough memory resources are available (os error 8)");
  };
}
ProcessRow row(int pid, std::optional<std::string> image, std::string comm = "x") {
  // The parent is fixed at 1, which no row here uses for a launcher. The default short name "x"
  // matches neither program, so the image path alone decides unless a test passes nullopt for it.
  return ProcessRow{pid, 1, 100, std::move(comm), std::move(image)};
}

// The match is a prefix of the file name, ignoring capitals. Linux cuts the short name to 15
// bytes, so "BeamNG.drive.x64", 16 bytes long, is listed as "BeamNG.drive.x6". When the image
// cannot be read, that remnant still suffices to refuse an answer, while an unreadable
// "kworker/0:1" is passed over.
TEST(GameProcess, PrefixOfTheImageNameInAnyCaseFailClosed) {
  struct Case {
    const char* what;
    platform::ProcessWalker walk;
    // A bool is an expected answer, a string an expected error. Wrapping the texts in std::string
    // names the alternative outright, because a bare literal could turn into bool under older
    // variant conversion rules.
    std::variant<bool, std::string> answer;
  } cases[] = {
      {"Linux build", scripted({row(1, "/usr/bin/bash"), row(2, "/g/BeamNG.drive.x64")}), true},
      {"capitals, Windows name", scripted({row(2, "/g/BEAMNG.DRIVE.X86.EXE")}), true},
      {"exactly the prefix", scripted({row(2, "/g/beamng.drive")}), true},
      {"only the launcher", scripted({row(2, "/b/BeamMP-Launcher.exe")}), false},
      {"nothing runs", scripted({}), false},
      {"game that cannot be read", scripted({row(2, std::nullopt, "BeamNG.drive.x6")}),
       std::string("无法确认游戏运行状态")},
      {"unreadable other process", scripted({row(2, std::nullopt, "kworker/0:1")}), false},
      {"walk broken off", broken_walk(), std::string("游戏进程枚举未完成，不能认定游戏已退出")},
      {"no list at all", no_snapshot(), std::string("无法确认游戏运行状态")},
  };
  for (const auto& c : cases) {
    auto got = game_process_running(c.walk);
    if (std::holds_alternative<bool>(c.answer)) {
      // The assertion leaves the test on failure, so the dereference below is reached only when
      // there is a value.
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, std::get<bool>(c.answer)) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), std::get<std::string>(c.answer)) << c.what;
    }
  }
}

TEST(LauncherProcess, BothNamesInWalkOrderFailClosed) {
  // Here the whole name must match, with or without ".exe" and in any capitals: pid 8 drops out
  // for its ".bak" ending. The paths come back spelled as listed.
  auto found = find_running_launcher(scripted({row(7, "/a/beammp-launcher.EXE"), row(8, "/b/BeamMP-Launcher.exe.bak"),
                                               row(9, "/c/BeamMP-Launcher"), row(10, "/g/BeamNG.drive.x64")}));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<RunningLauncher>{{7, "/a/beammp-launcher.EXE"}, {9, "/c/BeamMP-Launcher"}}));

  // A launcher's fork that has not yet run the game is that launcher; a launcher started by
  // another one from elsewhere, or by anything else, is a second one.
  auto child = [](int pid, int ppid, std::string image) { return ProcessRow{pid, ppid, 100, "x", std::move(image)}; };
  // Folding pid 8 into pid 7 takes two facts: 8 names 7 as its parent, and both have the same
  // image path. The next two lists break one fact each, and both launchers are then reported.
  auto own_fork =
      find_running_launcher(scripted({child(7, 1, "/a/BeamMP-Launcher"), child(8, 7, "/a/BeamMP-Launcher")}));
  ASSERT_TRUE(own_fork);
  EXPECT_EQ(*own_fork, (std::vector<RunningLauncher>{{7, "/a/BeamMP-Launcher"}}));
  auto elsewhere =
      find_running_launcher(scripted({child(7, 1, "/a/BeamMP-Launcher"), child(8, 7, "/b/BeamMP-Launcher")}));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->size(), 2u);
  auto side_by_side =
      find_running_launcher(scripted({child(7, 1, "/a/BeamMP-Launcher"), child(8, 1, "/a/BeamMP-Launcher")}));
  ASSERT_TRUE(side_by_side);
  EXPECT_EQ(side_by_side->size(), 2u);

  // Each failure says what failed: a launcher that cannot be opened (another user's), one that
  // was opened but whose path cannot be read, a walk that broke off, no list at all.
  ProcessRow path_unreadable = row(8, std::nullopt, "BeamMP-Launcher");
  // The flag is the only difference from the unreadable row in the first failing case, and it
  // alone selects another sentence.
  path_unreadable.image_path_unreadable = true;
  struct Case {
    platform::ProcessWalker walk;
    const char* sentence;
  } failing[] = {
      {scripted({row(7, "/a/BeamMP-Launcher.exe"), row(8, std::nullopt, "BeamMP-Launcher")}),
       "无法核对已运行启动器的路径，请使用相同权限运行软件或关闭该启动器后重试"},
      {scripted({row(7, "/a/BeamMP-Launcher.exe"), path_unreadable}), "无法确认已运行启动器的路径"},
      {broken_walk(), "启动器进程枚举未完成，不能认定已退出"},
      {no_snapshot(), "无法检查启动器进程"},
  };
  for (const auto& c : failing) {
    // In the first two cases pid 7 is perfectly readable, yet the call returns no partial list:
    // one doubtful launcher fails the whole scan.
    auto got = find_running_launcher(c.walk);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.sentence);
  }
}

TEST(WineProcess, TheWindowsGameAndLauncherAreKnownByTheProgramWineNames) {
  const std::string loader = "/usr/lib/wine/wine64-preloader";
  // The image path is the shared loader for these three rows, so only the last field tells them
  // apart. Its file name follows a backslash, also on a Linux host.
  const ProcessRow game{2, 1, 100, "BeamNG.drive.x6", loader, "Z:\\g\\Bin64\\BeamNG.drive.x64.exe"};
  const ProcessRow launcher{3, 1, 100, "BeamMP-Launcher", loader, "C:\\BeamMP\\BeamMP-Launcher.exe"};
  const ProcessRow services{4, 1, 100, "services.exe", loader, "C:\\windows\\system32\\services.exe"};
  // The loader's command line could not be read: what it runs cannot be checked.
  const ProcessRow hidden_game{5, 1, 100, "BeamNG.drive.x6", std::nullopt};
  EXPECT_EQ(game_process_running(scripted({services, game})).value(), true);
  EXPECT_EQ(game_process_running(scripted({services, launcher})).value(), false);
  EXPECT_EQ(game_process_running(scripted({services, hidden_game})).error(), "无法确认游戏运行状态");
  // The answer carries the Windows path of the program, not the path of the loader.
  EXPECT_EQ(find_running_launcher(scripted({game, launcher, services})).value(),
            (std::vector<RunningLauncher>{{3, "C:\\BeamMP\\BeamMP-Launcher.exe"}}));
}

// The Windows list names every process by its whole executable file name, opened or not; an
// elevated process cannot be opened, so its image path is missing.
TEST(WindowsProcess, TheListedNameDecidesAndAnUnopenedLauncherFailsTheScan) {
  const auto windows = [](std::vector<ProcessRow> rows) -> platform::ProcessWalker {
    return [rows]() -> platform::ProcessWalk {
      ProcessTable t{rows, 0ull - 11'644'473'600ull, 10'000'000};
      // Under this table a row without an image path can still be judged by its listed name, as
      // the elevated game below shows; the Linux style table answers such a row with an error.
      t.comm_bytes = 0;
      return t;
    };
  };
  const ProcessRow game{2, 1, 100, "BeamNG.drive.x64.exe", "C:\\Games\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe"};
  const ProcessRow elevated_game{3, 1, 100, "BEAMNG.DRIVE.X86.EXE", std::nullopt};
  const ProcessRow launcher{4, 1, 100, "BeamMP-Launcher.exe", "C:\\BeamMP\\BeamMP-Launcher.exe"};
  const ProcessRow elevated_launcher{5, 1, 100, "beammp-launcher.EXE", std::nullopt};
  const ProcessRow system{6, 0, 100, "csrss.exe", std::nullopt};
  const ProcessRow longer_name{7, 1, 100, "BeamMP-Launcher.exe.bak", std::nullopt};

  EXPECT_EQ(game_process_running(windows({system, game})).value(), true);
  EXPECT_EQ(game_process_running(windows({system, elevated_game})).value(), true) << "never opened";
  // An unopened launcher does not disturb the game's answer, because its listed name already rules
  // it out.
  EXPECT_EQ(game_process_running(windows({system, launcher, elevated_launcher})).value(), false);

  // The row ending in ".bak" has no image path either, but its name is not a launcher's, so it
  // does not fail the scan.
  EXPECT_EQ(find_running_launcher(windows({system, game, launcher, longer_name})).value(),
            (std::vector<RunningLauncher>{{4, "C:\\BeamMP\\BeamMP-Launcher.exe"}}));
  auto elevated = find_running_launcher(windows({launcher, elevated_launcher}));
  ASSERT_FALSE(elevated);
  EXPECT_EQ(elevated.error(), "无法核对已运行启动器的路径，请使用相同权限运行软件或关闭该启动器后重试");
  // Opened, but the system would not tell its image path.
  ProcessRow pathless_launcher{8, 1, 100, "BeamMP-Launcher.exe", std::nullopt};
  pathless_launcher.image_path_unreadable = true;
  auto pathless = find_running_launcher(windows({launcher, pathless_launcher}));
  ASSERT_FALSE(pathless);
  EXPECT_EQ(pathless.error(), "无法确认已运行启动器的路径");
}

TEST(GameProcess, TheRealWalkSeesTheFakeGame) {
  QEL_SKIP_WITHOUT_FAKES();
  // Locals are destroyed in reverse order, so the folder outlasts the handle of the program
  // started inside it.
  testing::TempDir dir;
  auto game = testing::FakeProgram::start("game", dir / "install", "BeamNG.drive.x64");
  ASSERT_TRUE(game);
  auto running = game_process_running(platform::walk_processes);
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(*running);
}

}  // namespace
}  // namespace qel::join
