#include "join/launcher_start.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

#include "join/processes.hpp"
#include "join_account/key_cleanup.hpp"
#include "platform/child_process.hpp"
#include "platform/file_info.hpp"
#include "platform/env.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/links_support.hpp"
#include "platform/other_user_support.hpp"
#include "platform/os_text_support.hpp"
#include "platform/utf8_path.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

const std::string kExe = testing::kRootText + "opt/BeamMP/BeamMP-Launcher.exe";
const std::string kCwd = testing::kRootText + "opt/BeamMP";

TEST(LaunchProofFile, ExactBytesAndStrictReading) {
  testing::TempDir dir;
  const fs::path file = dir / "beammp-launch-proof-v1.json";
  const LaunchProof proof{1, 4242, 133'000'000'000'000'000ull, kExe, kCwd};
  const std::string bytes = write_launch_proof(proof).value();
  EXPECT_EQ(bytes,
            R"({"schema":1,"pid":4242,"created":133000000000000000,"exe":")" + kExe + R"(","cwd":")" + kCwd + R"("})");
  write_file(file, bytes);
  auto read = read_launch_proof(file);
  ASSERT_TRUE(read);
  EXPECT_TRUE(launch_proofs_equal(*read, proof));

  const std::string tail = R"(,"exe":")" + testing::kRootText + R"(e","cwd":")" + testing::kRootText + R"(c"})";
  const std::string base = R"({"schema":1,"pid":1,"created":5)" + tail;
  struct Case {
    const char* what;
    std::string text;
    bool proves;
  } cases[] = {
      {"white space around, extra key", "  {\"x\":[1],\"schema\":1,\"pid\":1,\"created\":5" + tail + "\n", true},
      {"padded to 16,384 bytes", base + std::string(16384 - base.size(), ' '), true},
      {"16,385 bytes", base + std::string(16385 - base.size(), ' '), false},
      {"schema 2", R"({"schema":2,"pid":1,"created":5)" + tail, false},
      {"created 0", R"({"schema":1,"pid":1,"created":0)" + tail, false},
      {"relative exe", R"({"schema":1,"pid":1,"created":5,"exe":"e","cwd":")" + testing::kRootText + R"(c"})", false},
      {"missing key",
       R"({"schema":1,"pid":1,"exe":")" + testing::kRootText + R"(e","cwd":")" + testing::kRootText + R"(c"})", false},
      {"duplicate key", R"({"schema":1,"pid":1,"pid":2,"created":5)" + tail, false},
      {"trailing text", R"({"schema":1,"pid":1,"created":5)" + tail + "x", false},
      {"pid past 32 bits", R"({"schema":1,"pid":4294967296,"created":5)" + tail, false},
      {"negative pid", R"({"schema":1,"pid":-1,"created":5)" + tail, false},
      {"created with a fraction", R"({"schema":1,"pid":1,"created":5.0)" + tail, false},
      {"exe a number", R"({"schema":1,"pid":1,"created":5,"exe":1,"cwd":")" + testing::kRootText + R"(c"})", false},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    write_file(file, c.text);
    EXPECT_EQ(read_launch_proof(file).has_value(), c.proves) << c.what;
  }
  fs::remove(file);
  write_file(dir / "real.json", bytes);
  qel::testing::PlantedLinks links;
  if (qel::testing::plant_for_case(links, dir / "real.json", file)) {
    EXPECT_FALSE(read_launch_proof(file)) << "link";
    fs::remove(file);
  }
  fs::create_directory(file);
  EXPECT_FALSE(read_launch_proof(file)) << "folder";
}

TEST(LaunchProofFile, SameProcessAndPlaceOnly) {
  const LaunchProof a{1, 10, 99, kExe, kCwd};
  struct Case {
    LaunchProof b;
    bool equal;
  } cases[] = {
      {{1, 10, 99, kExe, kCwd + "/"}, true},
      {{1, 10, 99, testing::kRootText + "opt//BeamMP/./BeamMP-Launcher.exe", kCwd}, true},
      {{1, 10, 98, kExe, kCwd}, false},  // the pid was reused by another process
      {{1, 11, 99, kExe, kCwd}, false},
      // Windows names one folder in any letter case; here they are two.
      {{1, 10, 99, kExe, testing::kRootText + "opt/beammp"}, platform::file_names_ignore_case()},
      {{1, 10, 99, testing::kRootText + "OPT/BEAMMP/beammp-launcher.EXE", kCwd}, platform::file_names_ignore_case()},
      {{1, 10, 99, kExe, testing::kRootText + "opt/BeamMP-2"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_proofs_equal(a, c.b), c.equal) << c.b.exe << " " << c.b.cwd;
}

TEST(LaunchProofFile, StartTimeOnTheFiletimeScale) {
  auto walk = []() -> platform::ProcessWalk {
    return platform::ProcessTable{{{77, 1, 250, "x", "/x"}}, 1'700'000'000, 100};
  };
  EXPECT_EQ(process_start_time(77, walk).value(),
            (1'700'000'000ull * 10'000'000 + 25'000'000) + 116'444'736'000'000'000ull);
  EXPECT_EQ(process_start_time(78, walk).error(), "无法核对启动器实例");
  // The Windows table: creation times in 100 ns units since 1601, the boot at 1601 (modulo
  // 2^64), give back the creation time itself, as the start's own handle reports it.
  const std::uint64_t created = 134'101'234'567'890'123ull;
  auto windows_walk = [&]() -> platform::ProcessWalk {
    return platform::ProcessTable{{{77, 1, created, "x", "C:\\x.exe"}}, 0ull - 11'644'473'600ull, 10'000'000};
  };
  EXPECT_EQ(process_start_time(77, windows_walk).value(), created);
}

// Proton, Lutris and Bottles players run the Windows launcher under Wine in the game's prefix:
// the process list names it by its Windows path, read through that prefix. Such a launcher
// cannot be started from here, and the player is told what to do instead.
TEST(LauncherStart, TheWindowsLauncherUnderWine) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Wine runs the Windows launcher on a Linux host";
#endif
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path prefix = base / "pfx";
  const fs::path folder = prefix / "drive_c/users/steamuser/AppData/Roaming/BeamMP-Launcher";
  fs::create_directories(folder);
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
  fs::create_directories(base / "data");
  const fs::path exe = folder / "BeamMP-Launcher.exe";
  write_file(exe, std::string("MZ\x90\0\x03\0\0\0", 8));
  const std::string loader = "/usr/lib/wine/wine64-preloader";
  std::vector<platform::ProcessRow> rows = {
      {500, 1, 1000, "BeamMP-Launcher", loader,
       "C:\\users\\steamuser\\AppData\\Roaming\\BeamMP-Launcher\\BeamMP-Launcher.exe"},
      {501, 1, 1200, "BeamNG.drive.x6", loader, "Z:\\games\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe"}};
  int starts = 0;
  LauncherStartEnv env;
  env.data_dir = base / "data";
  env.walk = [&]() -> platform::ProcessWalk { return platform::ProcessTable{rows, 1'700'000'000, 100}; };
  env.start_program = [&](const fs::path&, const fs::path&,
                          const platform::ProgramOutput&) -> Result<platform::StartedProgram> {
    ++starts;
    return fail("not started");
  };
  env.wine_prefixes = {prefix};
  auto running = start_launcher(env, exe.string(), folder.string(), false);
  ASSERT_TRUE(running) << running.error();
  const json already = {
      {"alreadyRunning", true}, {"workingDirectory", folder.string()}, {"workingDirectoryVerified", false}};
  EXPECT_EQ(*running, already);
  // The launcher runs and the game does not: the guide and the join tell the player to open the
  // game through it; the directory probe, whose player opens the game afterwards, has what it needs.
  const auto game = rows.back();
  rows.pop_back();
  EXPECT_EQ(start_launcher(env, exe.string(), folder.string(), false).error(),
            "启动器已运行但游戏尚未启动，请先通过启动器打开游戏；若使用了 --no-launch，请关闭后重新准备");
  env.game_opened_afterwards = true;
  running = start_launcher(env, exe.string(), folder.string(), false);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(*running, already);
  env.game_opened_afterwards = false;
  rows.push_back(game);
  // Read without the prefix, the Windows path names no file here: another launcher.
  env.wine_prefixes.clear();
  EXPECT_EQ(start_launcher(env, exe.string(), folder.string(), false).error(), std::string(kOtherLauncherText));
  // None runs: the Windows launcher is not started, and the sentence says how to run it.
  rows.clear();
  EXPECT_EQ(start_launcher(env, exe.string(), folder.string(), false).error(), std::string(kWindowsLauncherText));
  EXPECT_EQ(starts, 0);
}

// The running launcher is known by its path in whatever form the system reports it: on Windows
// the image path of the process list may differ from the configured path in letter case,
// separators or a \\?\ prefix and still name the same file. A launcher elsewhere stays another.
TEST(LauncherStart, TheConfiguredLauncherRunningIsKnownInAnyFormOfItsPath) {
  testing::TempDir tmp;
  const fs::path install = tmp / "BeamMP", elsewhere = tmp / "Elsewhere", data = tmp / "data";
  for (const auto& d : {install, elsewhere, data}) fs::create_directories(d);
  write_file(install / "BeamMP-Launcher.exe", "launcher");
  write_file(elsewhere / "BeamMP-Launcher.exe", "launcher");
  const std::string exe = utf8_text(install / "BeamMP-Launcher.exe");
  // The process list as each system gives it: the whole file name on Windows, the kernel's
  // 15-byte command name on Linux.
#ifdef _WIN32
  const std::string launcher_name = "BeamMP-Launcher.exe", game_name = "BeamNG.drive.x64.exe";
  const std::string game_exe = "C:\\g\\BeamNG.drive.x64.exe";
  constexpr std::size_t listed_bytes = 0;
  std::string upper = exe, slashes = exe, backslashes = exe;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
  const std::vector<std::string> same = {exe, upper, slashes, "\\\\?\\" + backslashes};
#else
  const std::string launcher_name = "BeamMP-Launcher", game_name = "BeamNG.drive.x6";
  const std::string game_exe = "/g/BeamNG.drive.x64";
  constexpr std::size_t listed_bytes = 15;
  const std::vector<std::string> same = {exe};
#endif
  std::vector<platform::ProcessRow> rows;
  int starts = 0;
  LauncherStartEnv env;
  env.data_dir = data;
  env.walk = [&]() -> platform::ProcessWalk { return platform::ProcessTable{rows, 1, 100, listed_bytes}; };
  env.start_program = [&](const fs::path&, const fs::path&,
                          const platform::ProgramOutput&) -> Result<platform::StartedProgram> {
    ++starts;
    return fail("not started");
  };
  for (const std::string& image : same) {
    rows = {{40, 1, 100, game_name, game_exe}, {41, 1, 200, launcher_name, image}};
    auto answer = start_launcher(env, exe, utf8_text(install), false);
    ASSERT_TRUE(answer) << image << ": " << answer.error();
    EXPECT_EQ((*answer)["alreadyRunning"], true) << image;
    EXPECT_EQ((*answer)["workingDirectoryVerified"], false) << image << ": nothing proves where it was started";
  }
  rows = {{40, 1, 100, game_name, game_exe}, {41, 1, 200, launcher_name, utf8_text(elsewhere / "BeamMP-Launcher.exe")}};
  EXPECT_EQ(start_launcher(env, exe, utf8_text(install), false).error(), std::string(kOtherLauncherText));
  EXPECT_EQ(starts, 0);
}

// ---- With the real fake launcher ------------------------------------------------------

// An install folder with the fake launcher and its working folder, a fake game to start, and
// a process walk that sees only this test's own programs (tests run side by side).
struct LaunchSetup {
  testing::TempDir root;
  fs::path data = root / "data";
  fs::path install = root / "BeamMP";
  fs::path work = root / "work";
  fs::path game = root / "game/BeamNG.drive.x64";
  LaunchRecord record;
  std::vector<int> started;

  LaunchSetup() {
    for (const auto& d : {data, install, work, game.parent_path()}) fs::create_directories(d);
    copy_fake("launcher", install / "BeamMP-Launcher.exe");
    copy_fake("game", game);
    write_file(install / "Launcher.cfg", "{}");
    configure(false);
  }
  ~LaunchSetup() {
    write_file(work / "fake-launcher.json", R"({"exit":true})");
    write_file(root / "other/fake-launcher.json", R"({"exit":true})");
    for (int pid : started) wait_until([&] { return !platform::process_alive(pid); });
  }

  static void copy_fake(const std::string& fake, const fs::path& to) {
    fs::copy_file(
        fs::path(QEL_BINARY_DIR) / "tests/fakes" / ("qel_fake_" + fake + std::string(platform::executable_suffix())),
        to);
    fs::permissions(to, fs::perms::owner_all);
  }
  static bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void configure(bool confirmed) {
    write_file(data / "config.json", json{{"launcherPath", (install / "BeamMP-Launcher.exe").string()},
                                          {"launcherWorkingDir", work.string()},
                                          {"launcherWorkingDirConfirmed", confirmed}}
                                         .dump());
  }
  void control(const fs::path& dir, const json& what) { write_file(dir / "fake-launcher.json", what.dump()); }

  platform::ProcessWalker walk() {
    const std::string mine = utf8_text(root.path() / "");
    return [mine]() -> platform::ProcessWalk {
      auto table = platform::walk_processes();
      if (!table) return table;
      std::erase_if(table->rows,
                    [&](const platform::ProcessRow& r) { return !r.image_path || !r.image_path->starts_with(mine); });
      return table;
    };
  }
  LauncherConfigEnv config_env() {
    LauncherConfigEnv e{ConfigEnv::for_data_dir(data)};
    e.walk = walk();
    return e;
  }
  LauncherStartEnv start_env(LaunchRecord* r = nullptr) {
    LauncherStartEnv e;
    e.data_dir = data;
    e.walk = walk();
    e.record = r ? r : &record;
    e.start_program = [this](const fs::path& exe, const fs::path& cwd, const platform::ProgramOutput& output) {
      auto program = platform::start_program(exe, cwd, output);
      if (program) started.push_back(program->pid);
      return program;
    };
    return e;
  }
  Result<json> launch(LaunchRecord* r = nullptr) { return guide_launch_beammp(config_env(), start_env(r)); }
  bool game_runs() {
    return wait_until([&] {
      auto g = game_process_running(walk());
      return g && *g;
    });
  }
  // Starts the fake launcher the way a user would, outside the client.
  int start_by_hand(const fs::path& exe, const fs::path& cwd) {
    int pid = platform::start_program(exe, cwd).value().pid;
    started.push_back(pid);
    wait_until([&] { return fs::exists(cwd / "fake-launcher-seen.txt"); });
    return pid;
  }
};

TEST(LauncherStart, StartsOnceAndProvesItsOwnLauncher) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it starts the Linux fake launcher and fake game";
#endif
  LaunchSetup s;
  s.control(s.work, {{"startGame", s.game.string()}, {"gameDelayMs", 100}});
  const std::string work = fs::canonical(s.work).string();

  auto first = s.launch();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json({{"alreadyRunning", false}, {"workingDirectory", work}, {"workingDirectoryVerified", true}}));
  ASSERT_TRUE(LaunchSetup::wait_until([&] { return fs::exists(s.work / "fake-launcher-seen.txt"); }));
  const int pid = s.started.at(0);
  EXPECT_EQ(read_file(s.work / "fake-launcher-seen.txt"), std::to_string(pid) + " " + work + "\n");
  auto proof = read_launch_proof(s.data / "beammp-launch-proof-v1.json");
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(proof->created, process_start_time(pid, s.walk()).value());

  ASSERT_TRUE(s.game_runs());
  const json again = {{"alreadyRunning", true}, {"workingDirectory", work}, {"workingDirectoryVerified", true}};
  EXPECT_EQ(s.launch().value(), again) << "proved by the record in memory";
  LaunchRecord after_restart;
  EXPECT_EQ(s.launch(&after_restart).value(), again) << "proved by the file";
  EXPECT_EQ(s.started.size(), 1u) << "no second launcher";
}

// The Linux launcher, started as BeamMP-Launcher.exe, renames itself BeamMP-Launcher and runs
// again from there. The configuration naming the old file still means it, under the name it
// takes (so the BeamMP login saved for it stays its own), and the running launcher is the one
// this client started.
TEST(LauncherStart, TheLinuxLauncherRenamingItselfIsFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: the Linux launcher renames itself";
#endif
  LaunchSetup s;
  s.control(s.work, {{"startGame", s.game.string()}});
  const json cfg = {{"launcherPath", (s.install / "BeamMP-Launcher.exe").string()}};
  const fs::path linux_name = fs::canonical(s.install) / "BeamMP-Launcher";
  auto before = resolve_launcher_paths(cfg, "");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->launcher, linux_name);

  auto first = s.launch();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["alreadyRunning"], false);
  ASSERT_TRUE(LaunchSetup::wait_until([&] { return fs::exists(s.work / "fake-launcher-seen.txt"); }));
  fs::rename(s.install / "BeamMP-Launcher.exe", linux_name);  // what the launcher does

  auto after = resolve_launcher_paths(cfg, "");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->launcher, linux_name);
  ASSERT_TRUE(s.game_runs());
  auto again = s.launch();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, json({{"alreadyRunning", true},
                          {"workingDirectory", fs::canonical(s.work).string()},
                          {"workingDirectoryVerified", true}}));
  EXPECT_EQ(s.started.size(), 1u) << "no second launcher";
}

// On Windows the launcher starts as the player's own start would: no hidden window, no detaching,
// this process's standard handles inherited. What it prints reaches this process's standard
// output (here a file), and no log is written.
TEST(LauncherStart, OnWindowsTheLauncherSpeaksWhereThisProcessDoes) {
#ifndef _WIN32
  GTEST_SKIP() << "Windows only: the Linux launcher's output goes to its log";
#else
  LaunchSetup s;
  const fs::path out = s.root / "stdout.txt";
  HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE own = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, file);
  auto answer = start_launcher(s.start_env(), (s.install / "BeamMP-Launcher.exe").string(), s.work.string(), false);
  ::SetStdHandle(STD_OUTPUT_HANDLE, own);
  ::CloseHandle(file);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["alreadyRunning"], false);
  // The launcher writes text lines: CR LF on Windows.
  EXPECT_TRUE(LaunchSetup::wait_until([&] { return read_file(out).rfind("fake launcher started", 0) == 0; }))
      << read_file(out);
  EXPECT_FALSE(fs::exists(s.data / "logs" / std::string(kLauncherLogName)));
#endif
}

TEST(LauncherStart, RunningLaunchersThatProveNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it starts the Linux fake launcher and fake game";
#endif
  LaunchSetup s;
  const fs::path exe = s.install / "BeamMP-Launcher.exe";
  // Started by hand in the working folder, without the game: the --no-launch sentence.
  s.start_by_hand(exe, s.work);
  auto no_game = s.launch();
  ASSERT_FALSE(no_game);
  EXPECT_EQ(no_game.error(),
            "启动器已运行但游戏尚未启动，请先通过启动器打开游戏；若使用了 --no-launch，请关闭后重新准备");
  EXPECT_EQ(s.started.size(), 1u);

  // With the game it is the configured launcher, but nothing proves where it was started.
  s.control(s.work, {{"startGame", s.game.string()}});
  ASSERT_TRUE(s.game_runs());
  auto unproven = s.launch();
  ASSERT_TRUE(unproven) << unproven.error();
  EXPECT_EQ((*unproven)["alreadyRunning"], true);
  EXPECT_EQ((*unproven)["workingDirectoryVerified"], false);
  s.configure(true);
  EXPECT_EQ(s.launch().value()["workingDirectoryVerified"], true) << "the user confirmed the folder";

  // A second launcher, from the same or another folder: nobody can tell which is meant.
  const fs::path other = s.root / "other";
  fs::create_directories(other);
  LaunchSetup::copy_fake("launcher", other / "BeamMP-Launcher.exe");
  s.start_by_hand(other / "BeamMP-Launcher.exe", other);
  auto two = s.launch();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), std::string(kOtherLauncherText));
  EXPECT_EQ(s.started.size(), 2u);
}

TEST(LauncherStart, LauncherFromAnotherFolderIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it starts the Linux fake launcher and fake game";
#endif
  LaunchSetup s;
  const fs::path other = s.root / "other";
  fs::create_directories(other);
  LaunchSetup::copy_fake("launcher", other / "BeamMP-Launcher.exe");
  s.start_by_hand(other / "BeamMP-Launcher.exe", other);
  auto answer = s.launch();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::string(kOtherLauncherText));
  EXPECT_EQ(s.started.size(), 1u);
}

TEST(LauncherStart, FailedProofSaveLeavesTheLauncherRunningAndUnproven) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it starts the Linux fake launcher and fake game";
#endif
  LaunchSetup s;
  s.control(s.work, {{"startGame", s.game.string()}});
  fs::create_directories(s.data / "beammp-launch-proof-v1.json/occupied");
  auto first = s.launch();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "无法替换保存文件，原数据已保留，请检查权限或文件占用");
  ASSERT_EQ(s.started.size(), 1u);
  EXPECT_TRUE(platform::process_alive(s.started[0]));
  EXPECT_FALSE(s.record.get()) << "nothing recorded";

  ASSERT_TRUE(s.game_runs());
  auto next = s.launch();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["alreadyRunning"], true);
  EXPECT_EQ((*next)["workingDirectoryVerified"], false);
  EXPECT_EQ(s.started.size(), 1u);
}

TEST(LauncherStart, NoUsableLauncherIsRefusedBeforeAnythingStarts) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it starts the Linux fake launcher and fake game";
#endif
  LaunchSetup s;
  write_file(s.install / "BeamMP-Launcher.exe.bak", "x");
  for (const json& cfg : {json{{"launcherPath", (s.install / "BeamMP-Launcher.exe.bak").string()}},
                          json{{"launcherPath", s.install.string()}}, json::object()}) {
    write_file(s.data / "config.json", cfg.dump());
    auto answer = s.launch();
    ASSERT_FALSE(answer) << cfg.dump();
    EXPECT_EQ(answer.error(), "未找到已安装的BeamMP启动器") << cfg.dump();
  }
  EXPECT_TRUE(s.started.empty());
}

TEST(LauncherStart, TheKeyTheLauncherWritesIsNeverOpenToAnotherUser) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: another user's process reads the folder of the Linux fake launcher";
#else
  LaunchSetup s;
  // Folders other users may pass through, as an install in a shared place often is; no key yet.
  fs::permissions(s.root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(s.work, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  write_file(s.work / "notes.txt", "anyone may read this");
  fs::permissions(s.work / "notes.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const std::string rotated = "Rotated_key_0123456789";
  s.control(s.work, {{"rotateKey", rotated}});

  // Another user looks for the key again and again from before the start on.
  struct Looks {
    std::atomic<bool> stop{false};
    std::atomic<bool> reached{false};  // it could read the folder's open file
    std::atomic<bool> read_key{false};
    std::atomic<long> count{0};
  };
  testing::SharedWithChildren<Looks> looks;
  ASSERT_TRUE(looks);
  const std::string notes = (s.work / "notes.txt").string(), key = (s.work / "key").string();
  const auto reader = testing::start_as_nobody([&] {
    char buf[64];
    while (!looks->stop.load()) {
      int fd = ::open(notes.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        looks->reached.store(true);
        ::close(fd);
      }
      fd = ::open(key.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        if (::read(fd, buf, sizeof buf) > 0) looks->read_key.store(true);
        ::close(fd);
      }
      looks->count.fetch_add(1);
    }
    return 0;
  });
  if (!reader) GTEST_SKIP() << testing::kOtherUserSkipped;
  if (!LaunchSetup::wait_until([&] { return looks->reached.load(); })) {
    looks->stop.store(true);
    (void)testing::wait_for_nobody(*reader);
    GTEST_SKIP() << "the temporary folder is closed to other users: nothing to show here";
  }

  auto started = s.launch();
  ASSERT_TRUE(started) << started.error();
  // The launcher still writes its key there, and the other user goes on looking a while after.
  EXPECT_TRUE(
      LaunchSetup::wait_until([&] { return fs::exists(s.work / "key") && read_file(s.work / "key") == rotated; }));
  const long seen = looks->count.load();
  EXPECT_TRUE(LaunchSetup::wait_until([&] { return looks->count.load() >= seen + 200; }));
  looks->stop.store(true);
  EXPECT_EQ(testing::wait_for_nobody(*reader), 0);
  EXPECT_FALSE(looks->read_key.load()) << "another user read the launcher's key";
  EXPECT_EQ(fs::status(s.work).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
}

// A key file left by an earlier launcher run, readable by others (as the launcher leaves it),
// that another user opened while it could: the launcher started now rewrites its key file,
// and that user's open file never shows the new key.
TEST(LauncherStart, AKeyFileOpenedBeforeTheStartNeverShowsTheNewKey) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: another user's process holds the key file of the Linux fake launcher";
#else
  LaunchSetup s;
  fs::permissions(s.root.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(s.work, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string old_key = "Old_key_from_before_0123";
  write_file(s.work / "key", old_key);
  fs::permissions(s.work / "key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const std::string rotated = "Rotated_key_0123456789";
  s.control(s.work, {{"rotateKey", rotated}});

  struct Holder {
    std::atomic<bool> opened{false};
    std::atomic<bool> read_now{false};
    std::atomic<bool> done{false};
    char seen[64] = {};
  };
  testing::SharedWithChildren<Holder> holder;
  ASSERT_TRUE(holder);
  const std::string key = (s.work / "key").string();
  const auto reader = testing::start_as_nobody([&] {
    const int fd = ::open(key.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 2;
    holder->opened.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holder->read_now.load()) {
      if (std::chrono::steady_clock::now() > deadline) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const ssize_t n = ::pread(fd, holder->seen, sizeof holder->seen - 1, 0);
    ::close(fd);
    holder->done.store(true);
    return n >= 0 ? 0 : 4;
  });
  if (!reader) GTEST_SKIP() << testing::kOtherUserSkipped;
  if (!LaunchSetup::wait_until([&] { return holder->opened.load() || holder->done.load(); }) ||
      !holder->opened.load()) {
    holder->read_now.store(true);
    (void)testing::wait_for_nobody(*reader);
    GTEST_SKIP() << "the temporary folder is closed to other users: nothing to show here";
  }

  auto started = s.launch();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(LaunchSetup::wait_until([&] { return read_file(s.work / "key") == rotated; }));
  holder->read_now.store(true);
  EXPECT_EQ(testing::wait_for_nobody(*reader), 0);
  EXPECT_EQ(std::string(holder->seen), old_key) << "the other user read the new key through the file opened before";
  EXPECT_EQ(fs::status(s.work / "key").permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
}

// A key file an earlier join registered for clean-up, still there when the guide starts the
// launcher again: the start renews the file, and once game and launcher have stopped the
// clean-up still deletes it (and its record).
TEST(LauncherStart, AKeyFileRegisteredForCleanUpGoesAfterAGuideStart) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it starts the Linux fake launcher and fake game";
#endif
  LaunchSetup s;
  s.control(s.work, {{"startGame", s.game.string()}});
  auto account = std::make_shared<AccountState>();
  account->set_account("10001");
  KeyCleanupEnv cleanup;
  cleanup.account.data_dir = s.data;
  cleanup.account.account = account;
  cleanup.account.load_config = [data = s.data] { return load_config(ConfigEnv::for_data_dir(data)); };
  cleanup.account.resolve_launcher_paths = [](const json& cfg) { return resolve_launcher_paths(cfg, ""); };
  cleanup.account.protection_key_file = s.root / "protection" / "user.key";
  cleanup.account.game_process_running = [walk = s.walk()] { return game_process_running(walk); };
  cleanup.launcher_running = [walk = s.walk()]() -> Result<bool> {
    auto launchers = find_running_launcher(walk);
    if (!launchers) return launchers.take_error();
    return !launchers->empty();
  };
  auto location = beammp_account_record_location(cleanup.account);
  ASSERT_TRUE(location) << location.error();
  const fs::path work = fs::canonical(s.work);
  const std::string key = "Collected_key_0123456789";
  write_file(work / "key", key);
  ASSERT_TRUE(register_launcher_key_cleanup(cleanup, work / "key", location->path, location->scope, key));
  auto identity = [&] {
    std::error_code ec;
    const platform::FileHandle file = platform::open_for_reading(work / "key", ec);
    return ec ? 0 : platform::status_of_handle(file, ec).inode;
  };
  const auto before = identity();

  LauncherStartEnv env = s.start_env();
  env.key_cleanup = cleanup;
  auto started = guide_launch_beammp(s.config_env(), env);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(s.game_runs());
  ASSERT_NE(identity(), before) << "the start put the key in a new file";

  s.control(s.work, {{"exit", true}});
  ASSERT_TRUE(LaunchSetup::wait_until([&] { return game_and_launcher_stopped(cleanup); }));
  ASSERT_TRUE(cleanup_launcher_key_if_idle(cleanup, work));
  EXPECT_FALSE(fs::exists(work / "key")) << "the collected key stayed behind";
  EXPECT_FALSE(fs::exists(cleanup_record_path(location->path)));
}

TEST(LauncherStart, ALauncherThatEndsAtOnceSaysWhyInItsLog) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it starts the Linux fake launcher and fake game";
#endif
  LaunchSetup s;
  // A console launcher that cannot find the game: it says so and ends.
  const fs::path exe = s.install / "BeamMP-Launcher";
  write_file(exe, "#!/bin/sh\necho 'Failed to find the game, please check the install'\necho 'second stream' >&2\n");
  fs::permissions(exe, fs::perms::owner_all);
  auto env = s.start_env();
  auto start = env.start_program;
  // Seen ended before the window is looked at, however busy the machine is.
  env.start_program = [start](const fs::path& program, const fs::path& cwd, const platform::ProgramOutput& output) {
    auto started = start(program, cwd, output);
    if (started) {
      EXPECT_TRUE(platform::program_ended_within(*started, std::chrono::seconds(20)));
    }
    return started;
  };
  auto answer = start_launcher(env, exe.string(), s.work.string(), false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::string(kLauncherExitedText));
  EXPECT_EQ(read_file(s.data / "logs" / "beammp-launcher.log"),
            "Failed to find the game, please check the install\nsecond stream\n");
  EXPECT_FALSE(fs::exists(s.data / "beammp-launch-proof-v1.json")) << "nothing to prove";

  // A join does not wait for that watch: the start answers at once, and the watch, run beside
  // it, reports the early exit.
  std::function<void()> watch;
  bool reported = false;
  env.spawn_watch = [&](std::function<void()> task) { watch = std::move(task); };
  env.early_exit = [&] { reported = true; };
  auto joined = start_launcher(env, exe.string(), s.work.string(), false);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["alreadyRunning"], false);
  ASSERT_TRUE(watch);
  EXPECT_FALSE(reported);
  watch();
  EXPECT_TRUE(reported);

  // A launcher that keeps running is recorded with the start time of the started process; the
  // next start empties the log. (Beside a file of the Linux name, the Linux launcher under the
  // Windows name means that file.)
  fs::remove(exe);
  write_file(s.data / "logs" / "beammp-launcher.log", "old output\n");
  auto running = start_launcher(s.start_env(), (s.install / "BeamMP-Launcher.exe").string(), s.work.string(), false);
  ASSERT_TRUE(running) << running.error();
  auto proof = read_launch_proof(s.data / "beammp-launch-proof-v1.json");
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->created, process_start_time(s.started.back(), s.walk()).value());
  ASSERT_TRUE(LaunchSetup::wait_until([&] { return fs::exists(s.work / "fake-launcher-seen.txt"); }));
  ASSERT_TRUE(LaunchSetup::wait_until([&] {
    return read_file(s.data / "logs" / "beammp-launcher.log") == "fake launcher started\n";
  })) << read_file(s.data / "logs" / "beammp-launcher.log");
}

}  // namespace
}  // namespace qel::join
