/*
 * Follows a downloaded update from its claimed version and digest to the swapped executable. Most
 * installation tests call install_update() with the surroundings of an InstallRig, whose callbacks
 * record manifest checks, log lines and start commands, so the installation itself launches
 * nothing. Refusals are told apart by their exact sentence, which also shows which check comes
 * first when several would fail. The good-update test and ScriptRig then run the generated sh
 * script for real on files in a temporary folder. The PowerShell script is compared as text and
 * not run.
 */
#include "shell/update_install.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "main/dispatch_support.hpp"
#include "main/dispatcher.hpp"
#include "platform/child_process.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/env.hpp"
#include "shell/update_support.hpp"

namespace qel::update {
namespace {

namespace fs = std::filesystem;
using qel::testing::fake_elf;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

// The smallest size that passes the size check: a package of exactly kMinPackageBytes is still
// refused, as the "exactly 5 MiB" row below shows.
constexpr std::uint64_t kBig = kMinPackageBytes + 1;

TEST(UpdateVersions, CompareWithTheRunningVersion) {
  struct Case {
    const char* v;
    int expected;
  } cases[] = {{"1.5.14", 0},
               {"1.5.14.0", 0},
               {"v1.5.14", 0},
               {"V1.5.14", 0},
               {"1.5.9", -1},
               {"1.5.15", 1},
               {"1.5.14.1", 1},
               {"1.6", 1},
               {"1.5.14-beta", 0},
               {"1.5.rc1", -1},
               {"2", 1},
               {"", -1},
               {"1.5.99999999999999999999", -1}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.v, "1.5.14"), c.expected) << c.v;
}

// Both readers see every file, so each row also proves that one format is not taken for the other.
// A PE header offset of 1048576 is still followed and 1048577 is not. The 40-byte ELF file does
// contain the machine field at bytes 18 and 19, but is refused because the whole 64-byte header is
// not there.
TEST(UpdatePackageKinds, PeAndElfHeaders) {
  TempDir tmp;
  struct Case {
    std::string bytes;
    // The machine number each reader should return; nullopt means the file is not accepted as that
    // format.
    std::optional<std::uint16_t> pe, elf;
  } cases[] = {
      {qel::testing::fake_pe(128, 0x8664), 0x8664, std::nullopt},
      {qel::testing::fake_pe(128, 0x14c), 0x14c, std::nullopt},
      {qel::testing::fake_pe(1048577, 0x8664), std::nullopt, std::nullopt},
      {qel::testing::fake_pe(1048576, 0x8664), 0x8664, std::nullopt},
      {qel::testing::fake_pe(63, 0x8664), std::nullopt, std::nullopt},
      {fake_elf(200), std::nullopt, 62},
      {fake_elf(200, 183), std::nullopt, 183},
      {fake_elf(200, 3, 1), std::nullopt, std::nullopt},  // 32-bit
      {fake_elf(40), std::nullopt, std::nullopt},         // cut short
      {"MZ", std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter moves on here, so a failure message with 1 belongs to the first row, stored as
    // file 0.
    const auto p = tmp / std::to_string(i++);
    write_file(p, c.bytes);
    EXPECT_EQ(pe_machine_of(p), c.pe) << i;
    EXPECT_EQ(elf_machine_of(p), c.elf) << i;
  }
  // A file that does not exist gives an empty result, not an exception.
  EXPECT_FALSE(elf_machine_of(tmp / "missing").has_value());
}

TEST(UpdateQuoting, PowerShellAndSh) {
  // Inside PowerShell's single quotes a quote is written twice.
  EXPECT_EQ(powershell_quote("C:\\it's"), "'C:\\it''s'");
  // PowerShell also accepts the curly quotes U+2018 and U+2019 as string delimiters. If they were
  // not doubled, the first one would end the string and Remove-Item would run as a command.
  EXPECT_EQ(powershell_quote("C:\\\u2019; Remove-Item C:\\x; \u2018"),
            "'C:\\\u2019\u2019; Remove-Item C:\\x; \u2018\u2018'");
  // A single-quoted sh string cannot contain a quote, so the string is closed, an escaped quote
  // added and the string reopened. $HOME stays literal because sh expands nothing between single
  // quotes.
  EXPECT_EQ(sh_quote("/tmp/it's $HOME"), "'/tmp/it'\\''s $HOME'");
}

// One installation against fake surroundings that record what happens.
struct InstallRig {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path temp = tmp / "temp";
  // The space in this name, and the space and quote in the package name, make every run depend on
  // correct quoting in the script.
  fs::path install = tmp / "install dir";
  fs::path exe = install / "qel-download-station";
  fs::path package = tmp / "downloads" / "it's new.bin";
  // The version and digest of each manifest check, exactly as install_update() passed them.
  std::vector<std::pair<std::string, std::string>> verified;
  std::vector<std::string> logs;
  // One argument list per start request. The commands are recorded here and not executed.
  std::vector<std::vector<std::string>> started;
  // Set to false to make the manifest check fail.
  bool manifest_ok = true;
  // What own_executable answers; empty means the running program cannot be located.
  std::optional<fs::path> own;

  // Creates the folders but neither the data folder nor the package. nothing_left() relies on the
  // data folder being absent, and each test writes the package it needs.
  InstallRig() {
    fs::create_directories(temp);
    fs::create_directories(install);
    fs::create_directories(package.parent_path());
    write_file(exe, "#!/bin/sh\necho old\n");
    // The good-update test expects the swapped-in program to have these same permissions.
    fs::permissions(exe, fs::perms::owner_all);
    own = exe;
  }

  // Returns a fresh copy that a test may alter before use. The callbacks hold a pointer to this
  // rig, so the rig must outlive the copy.
  InstallEnv env() {
    InstallEnv e;
    e.verify_manifest = [this](const std::string& v, const std::string& s) -> Status {
      verified.emplace_back(v, s);
      return manifest_ok ? Status{} : Status(fail("no"));
    };
    e.own_executable = [this] { return own; };
    e.data_dir = data;
    e.temp_dir = temp;
    // A fixed stamp makes the file names predictable: qel_update_1234.exe for the staged copy, and
    // qel_update_1234.sh or .ps1 for the script.
    e.stamp = [] { return std::uint64_t{1234}; };
    e.log = [this](std::string_view l) { logs.emplace_back(l); };
    e.start = [this](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return Status{};
    };
    e.current_version = "1.5.14";
    e.pid = 0;
    // Few attempts, no pause and a short wait, so a script that is really run ends quickly even
    // when it fails.
    e.timing.attempts = 2;
    e.timing.pause_seconds = 0;
    e.timing.wait_seconds = 2;
    return e;
  }

  nlohmann::json run(std::optional<std::string> version, std::optional<std::string> sha) {
    return install_update({package.string(), std::move(version), std::move(sha)}, env());
  }

  // The staged copy and the script go to the temp folder, the backup and the result log to the
  // data folder. An empty temp folder and no data folder therefore mean that an attempt left no
  // trace.
  bool nothing_left() const { return fs::is_empty(temp) && !fs::exists(data); }
};

// An answer without an "ok" member also counts as "ok" here, so a refusal must say ok=false
// explicitly. A refusal without a sentence gives an empty string.
std::string error_of(const nlohmann::json& r) { return r.value("ok", true) ? "ok" : r.value("error", ""); }

TEST(UpdateInstall, BadClaimsAreRefusedBeforeAnythingHappens) {
  InstallRig rig;
  // Has the right form, 64 hex digits, but belongs to no package. The rows vary it to 63 and 65
  // digits and to a letter outside the hex range.
  const std::string good(64, 'a');
  struct Case {
    std::optional<std::string> version, sha;
  } cases[] = {
      {"1.6.0", std::nullopt}, {"1.6.0", std::string(63, 'a')}, {"1.6.0", std::string(64, 'g')}, {std::nullopt, good},
      {" \t ", good},          {"1.6.0", std::string(65, 'a')}};
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(rig.run(c.version, c.sha)), "更新清单缺少有效版本或 SHA256，已拒绝安装");
  }
  // The form of the claims is checked first, so a malformed one never causes a manifest request.
  EXPECT_TRUE(rig.verified.empty());
  rig.manifest_ok = false;
  // The package file was never written in this test. Getting the manifest sentence and not the one
  // for an absent package shows that the manifest is asked before the file is looked at.
  EXPECT_EQ(error_of(rig.run(" v1.6.0", good)), "无法从官网核实更新版本和摘要，已停止安装，请稍后重试");
  ASSERT_EQ(rig.verified.size(), 1u);
  EXPECT_EQ(rig.verified[0].first, " v1.6.0");  // passed on untrimmed
  EXPECT_TRUE(rig.nothing_left());
}

TEST(UpdateInstall, BadPackagesAreRefusedAndChangeNothing) {
  InstallRig rig;
  const std::string good = fake_elf(kBig);
  const std::string sha = sha256_hex(good);
  struct Case {
    const char* what;
    std::optional<std::string> package;  // nothing: no file
    std::string version;
    std::string sha;
    std::string sentence;
  } cases[] = {
      {"missing", std::nullopt, "1.6.0", sha, "更新包缺失"},
      {"exactly 5 MiB", fake_elf(kMinPackageBytes), "1.6.0", sha256_hex(fake_elf(kMinPackageBytes)),
       "更新包校验失败（不是有效的程序文件）"},
      {"not ELF", std::string("MZ") + std::string(kBig - 2, 'x'), "1.6.0", sha, "更新包校验失败（不是有效的程序文件）"},
      {"other machine", fake_elf(kBig, 183), "1.6.0", sha256_hex(fake_elf(kBig, 183)),
       "更新包架构不匹配（不是当前平台的可执行文件），已拒绝安装"},
      {"32-bit", fake_elf(kBig, 3, 1), "1.6.0", sha256_hex(fake_elf(kBig, 3, 1)),
       "更新包架构不匹配（不是当前平台的可执行文件），已拒绝安装"},
      {"wrong digest", fake_elf(kBig, 62, 2, 'y'), "1.6.0", sha, "更新包校验失败（哈希与发布清单不一致），已拒绝安装"},
      {"same version", good, "1.5.14", sha, "更新包版本不高于当前版本（1.5.14 → 1.5.14），已拒绝覆盖"},
      {"same version with .0", good, " v1.5.14.0 ", sha, "更新包版本不高于当前版本（v1.5.14.0 → 1.5.14），已拒绝覆盖"},
      {"lower version", good, "1.5.9", sha, "更新包版本不高于当前版本（1.5.9 → 1.5.14），已拒绝覆盖"},
  };
  for (const auto& c : cases) {
    // Clears the file of the row before, so a row without a package really finds none.
    fs::remove(rig.package);
    if (c.package) write_file(rig.package, *c.package);
    EXPECT_EQ(error_of(rig.run(c.version, c.sha)), c.sentence) << c.what;
    EXPECT_TRUE(rig.nothing_left()) << c.what;
  }
  // The last row left a good package in place, so the unknown program path is all that can fail
  // now.
  rig.own.reset();
  EXPECT_EQ(error_of(rig.run("1.6.0", sha)), "无法定位当前程序");
  EXPECT_TRUE(rig.started.empty());
  EXPECT_TRUE(rig.logs.empty());
}

// A real Windows x64 program made by MinGW-w64: the one built beside the tests, or on Windows
// the test program itself.
std::optional<fs::path> real_windows_program() {
#if defined(QEL_MINGW_EXE)
  return fs::path(QEL_MINGW_EXE);
#elif defined(_WIN32)
  return platform::own_executable_path();
#else
  return std::nullopt;
#endif
}

// Checks the readers against a program from a real linker, where fake_pe() fills in just the few
// bytes they need.
TEST(UpdatePackageKinds, ARealMinGwProgramIsAnX64WindowsExecutable) {
  const auto exe = real_windows_program();
  if (!exe) GTEST_SKIP() << "no MinGW-w64 compiler on this machine";
  EXPECT_EQ(pe_machine_of(*exe), kPeMachineAmd64);
  // The second argument selects the format: true asks for a Windows program, false for a Linux
  // one.
  EXPECT_TRUE(has_executable_magic(*exe, true));
  EXPECT_TRUE(is_x86_64_executable(*exe, true));
  EXPECT_FALSE(has_executable_magic(*exe, false));
  EXPECT_FALSE(is_x86_64_executable(*exe, false));
}

// The Windows installation: a PE package for AMD64 only, and a PowerShell script, written with
// a byte-order mark, started from the system folder.
TEST(UpdateInstall, OnWindowsAnX64ProgramIsStagedAndPowerShellRunsTheScript) {
  const auto exe = real_windows_program();
  if (!exe) GTEST_SKIP() << "no MinGW-w64 compiler on this machine";
  InstallRig rig;
  auto env = rig.env();
  // Selects the Windows branch whatever system the test runs on. This works because starting the
  // script is only recorded.
  env.windows = true;
  env.system_folder = fs::path("C:\\Windows\\System32");
  // Bytes after the image do not change what the program is; they make it large enough.
  const std::string program = read_file(*exe);
  // Pads a small program to kBig + 1 bytes, and adds a single byte to one that is already kBig or
  // larger. The min() keeps the unsigned subtraction from wrapping in the second case.
  const std::string good = program + std::string(kBig - std::min<std::uint64_t>(kBig, program.size()) + 1, '\0');
  // Large enough to pass the size check, so the machine number 0x14c decides.
  const std::string i386 = qel::testing::fake_pe(128, 0x14c) + std::string(kBig, '\0');
  struct Case {
    const char* what;
    std::string package;
    std::string sentence;
  } cases[] = {
      {"an ELF program", fake_elf(kBig), "更新包校验失败（不是有效的程序文件）"},
      {"a 32-bit Windows program", i386, "更新包架构不匹配（不是当前平台的可执行文件），已拒绝安装"},
      {"MZ without a PE header", std::string("MZ") + std::string(kBig, 'x'),
       "更新包架构不匹配（不是当前平台的可执行文件），已拒绝安装"},
  };
  for (const auto& c : cases) {
    write_file(rig.package, c.package);
    EXPECT_EQ(error_of(install_update({rig.package.string(), "1.6.0", sha256_hex(c.package)}, env)), c.sentence)
        << c.what;
    EXPECT_TRUE(rig.nothing_left()) << c.what;
  }
  write_file(rig.package, good);
  ASSERT_EQ(install_update({rig.package.string(), "1.6.0", sha256_hex(good)}, env), nlohmann::json({{"ok", true}}));
  const fs::path script = rig.temp / "qel_update_1234.ps1";
  ASSERT_EQ(rig.started.size(), 1u);
  // PowerShell is named by its full path below system_folder, so the search path has no say in
  // which program runs.
  EXPECT_EQ(rig.started[0],
            (std::vector<std::string>{"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile",
                                      "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.string()}));
  EXPECT_EQ(read_file(rig.temp / "qel_update_1234.exe"), good);
  const std::string text = read_file(script);
  // rfind() with position 0 tests for a prefix. Windows PowerShell reads a script without the
  // byte-order mark in the system's code page, which would garble paths with other characters.
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF$ErrorActionPreference='Stop'\n", 0), 0u);
  // The package's name holds a quote: doubled inside PowerShell's single quotes.
  EXPECT_NE(text.find("$download='" + rig.package.parent_path().string() + "/it''s new.bin'\n"), std::string::npos);
  // The rig's pid of 0 arrives in the script as the owner.
  EXPECT_NE(text.find("$owner=0\n"), std::string::npos);

  // Without the system folder PowerShell is not looked for anywhere else.
  InstallRig second;
  // InstallRig::env() does not set system_folder, so this copy has none.
  auto env2 = second.env();
  env2.windows = true;
  write_file(second.package, good);
  EXPECT_EQ(error_of(install_update({second.package.string(), "1.6.0", sha256_hex(good)}, env2)),
            "无法启动更新脚本：无法确认 Windows 系统程序目录");
  EXPECT_TRUE(second.started.empty());
}

// Works on the text alone, so it runs on any system. The paths are plain strings and need not
// exist.
TEST(UpdateScript, TheWindowsScriptFollowsItsTemplate) {
  ScriptParams p;
  p.source = "C:\\T\\qel_update_1.exe";
  // The quote in O'Brien must come out doubled in both $target and $stage.
  p.target = "D:\\Apps\\O'Brien\\Qel.exe";
  p.stage = "D:\\Apps\\O'Brien\\Qel.exe.new";
  p.download = "C:\\Users\\me\\Downloads\\qel.exe";
  p.result = "C:\\Users\\me\\AppData\\Roaming\\QELDownloadStation\\logs\\update.log";
  p.owner_pid = 4242;
  const std::string s = update_script_windows(p);
  const std::string head =
      "$ErrorActionPreference='Stop'\n"
      "$source='C:\\T\\qel_update_1.exe'\n"
      "$target='D:\\Apps\\O''Brien\\Qel.exe'\n"
      "$stage='D:\\Apps\\O''Brien\\Qel.exe.new'\n"
      "$download='C:\\Users\\me\\Downloads\\qel.exe'\n"
      "$owner=4242\n"
      "$result='C:\\Users\\me\\AppData\\Roaming\\QELDownloadStation\\logs\\update.log'\n"
      "try {\n";
  // Compares the whole beginning, which fixes the order of the assignments. There is no byte-order
  // mark here, although the installed script file starts with one.
  EXPECT_EQ(s.substr(0, head.size()), head);
  // These fragments are merely looked for; their order is not checked. A reworded message or a
  // changed limit in the template needs the same change here.
  for (const char* part :
       {"WaitForExit(120000)", "throw 'Original process did not exit'", "$i -lt 60;", "throw 'Staged hash mismatch'",
        "throw 'Installed hash mismatch'", "Start-Sleep -Milliseconds 1000", "throw ('Replacement failed: ' + $last)",
        "('SUCCESS ' + $expected) -Encoding UTF8", "Start-Process -FilePath $target", "if ($download -ne $target)",
        "$PSCommandPath", "('FAILED ' + $_.Exception.Message) -Encoding UTF8"})
    EXPECT_NE(s.find(part), std::string::npos) << part;
  EXPECT_EQ(update_script_name("77", true), "qel_update_77.ps1");
  EXPECT_EQ(update_script_name("77", false), "qel_update_77.sh");
  EXPECT_EQ(update_script_command("/tmp/x.sh", false, std::nullopt),
            (std::vector<std::string>{"/bin/sh", "/tmp/x.sh"}));
}

TEST(UpdateInstall, APackageChangedAfterItsCheckIsNeverStaged) {
  InstallRig rig;
  const std::string good = fake_elf(kBig);
  write_file(rig.package, good);
  auto env = rig.env();
  // The stamp is taken right before the copy: swap the package's content at that moment.
  env.stamp = [&] {
    // The replacement has the same size and header as the checked package and differs in its fill
    // bytes, so nothing but hashing the copy itself can notice the swap.
    write_file(rig.package, fake_elf(kBig, 62, 2, 'z'));
    return std::uint64_t{99};
  };
  auto result = install_update({rig.package.string(), "1.6.0", sha256_hex(good)}, env);
  EXPECT_EQ(error_of(result), "更新包校验失败（哈希与发布清单不一致），已拒绝安装");
  // The copy already made must be removed again, and no backup may have been created.
  EXPECT_TRUE(rig.nothing_left());
  EXPECT_TRUE(rig.started.empty());
}

TEST(UpdateInstall, OneInstallationAtATime) {
  InstallRig rig;
  const std::string good = fake_elf(kBig);
  const std::string sha = sha256_hex(good);
  // Every call in this test uses this one env, and the nested call uses it while the outer one is
  // still running.
  auto env = rig.env();
  // The staged installation takes stamp 1. A later call that got as far as copying would take 2,
  // which is why the files named with 2 are looked for at the end.
  std::uint64_t stamp = 1;
  env.stamp = [&] { return stamp++; };

  // A second call while the first one runs (here: while its manifest is being checked).
  nlohmann::json during;
  auto check = env.verify_manifest;
  // The nested call must be refused before it reaches the manifest check. Otherwise it would enter
  // this same callback again and recurse without end.
  env.verify_manifest = [&](const std::string& v, const std::string& s) {
    during = install_update({rig.package.string(), "1.6.0", sha}, env);
    return check(v, s);
  };
  // The outer call goes on after the nested refusal and fails because no package has been written
  // yet.
  EXPECT_EQ(error_of(install_update({rig.package.string(), "1.6.0", sha}, env)), "更新包缺失");
  EXPECT_EQ(error_of(during), kUpdateInProgressText);

  // A refused installation frees the way; a staged one keeps it closed for good.
  env.verify_manifest = check;
  write_file(rig.package, good);
  ASSERT_EQ(install_update({rig.package.string(), "1.6.0", sha}, env), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(error_of(install_update({rig.package.string(), "1.6.0", sha}, env)), kUpdateInProgressText);
  // A higher version does not get past the staged one either.
  EXPECT_EQ(error_of(install_update({rig.package.string(), "1.7.0", sha}, env)), kUpdateInProgressText);
  EXPECT_EQ(rig.started.size(), 1u);
  EXPECT_EQ(rig.logs.size(), 1u);
  EXPECT_FALSE(fs::exists(rig.temp / "qel_update_2.exe"));
  EXPECT_FALSE(fs::exists(rig.temp / "qel_update_2.sh"));
}

TEST(UpdateInstall, TheCommandRefusesWhileAnInstallationIsStaged) {
  TempDir tmp;
  auto app = AppServices::create(tmp / "data");
  // Takes the gate from the application's state, where the command finds the same one. Closing it
  // here stands in for a staged installation without needing a package.
  auto gate = app->state.get_or_create<InstallGate>();
  ASSERT_TRUE(gate->try_begin());
  gate->end(/*staged=*/true);
  Dispatcher dispatcher(app, build_command_registry());
  qel::testing::Settlement settled;
  dispatcher.invoke(qel::testing::make_call(
      "update_install",
      {{"tmpPath", (tmp / "pkg").string()}, {"expectVersion", "9.0.0"}, {"expectSha256", std::string(64, 'a')}},
      settled));
  // The command settles its answer later, so the value may be read only after this wait.
  ASSERT_TRUE(settled.wait());
  EXPECT_EQ(settled.value(), nlohmann::json({{"error", kUpdateInProgressText}, {"ok", false}}));
  // The refusal came before any backup folder was made.
  EXPECT_FALSE(fs::exists(tmp / "data" / "update-backups"));
  app->runtime->shutdown();
}

// Runs the script the installation wrote, as the detached start would, and waits for it.
platform::ChildResult run_script(const std::vector<std::string>& argv) {
  platform::ChildOptions o;
  o.argv = argv;
  // Bounds a script that hangs, so it cannot block the whole test program.
  o.time_limit = std::chrono::seconds(30);
  auto r = platform::run_child(o);
  EXPECT_TRUE(r.ok());
  // A failed start is already reported above; the empty result lets the caller carry on to its own
  // checks.
  return r.ok() ? r.value() : platform::ChildResult{};
}

// A pid that belongs to no process any more.
unsigned ended_pid() {
  pid_t pid = ::fork();
  // _exit() skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (pid == 0) ::_exit(0);
  // Waiting reaps the child. Until then it would remain a zombie whose pid still exists, and the
  // script would take the owner for alive.
  int status;
  ::waitpid(pid, &status, 0);
  return static_cast<unsigned>(pid);
}

TEST(UpdateInstall, AGoodUpdateIsStagedBackedUpLoggedAndSwappedByTheScript) {
  InstallRig rig;
  // Written by the new program itself, so its presence proves that the script started it.
  const fs::path marker = rig.tmp / "started-new";
  // The new program: large enough, an x86-64 ELF header, and runnable by sh when started.
  std::string package = fake_elf(kBig);
  // The leading newline ends the unreadable first line made of header and fill, so sh finds the
  // echo on a line of its own. The tail replaces the last bytes, which leaves size and header
  // unchanged.
  const std::string tail = "\n:; echo new > '" + marker.string() + "'; exit 0\n";
  package.replace(package.size() - tail.size(), tail.size(), tail);
  write_file(rig.package, package);
  const std::string sha = sha256_hex(package);
  // The digest is handed over in capitals and must still match; the script then contains it in
  // lower case.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto env = rig.env();
  // The owner has already ended, so the script does not have to wait for it.
  env.pid = ended_pid();
  auto result = install_update({rig.package.string(), "v1.6.0", upper}, env);
  ASSERT_EQ(result, nlohmann::json({{"ok", true}}));

  const fs::path staged = rig.temp / "qel_update_1234.exe";
  const fs::path script = rig.temp / "qel_update_1234.sh";
  const fs::path backup = rig.data / "update-backups" / "qel-download-station.old";
  EXPECT_EQ(read_file(staged), package);
  EXPECT_EQ(read_file(backup), "#!/bin/sh\necho old\n");
  ASSERT_EQ(rig.logs.size(), 1u);
  // The log shows the new version as it was claimed, with its v.
  EXPECT_EQ(rig.logs[0], "UPDATE 更新准备：1.5.14 → v1.6.0，旧版备份已生成（" + backup.string() + "）");
  ASSERT_EQ(rig.started.size(), 1u);
  EXPECT_EQ(rig.started[0], (std::vector<std::string>{"/bin/sh", script.string()}));
  EXPECT_NE(read_file(script).find("expected='" + sha + "'"), std::string::npos);

  // The installation only recorded this command. Running it here performs the actual swap.
  auto run = run_script(rig.started[0]);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(rig.data / "logs" / "update.log"), "SUCCESS " + sha + "\n");
  EXPECT_EQ(read_file(rig.exe), package);
  EXPECT_TRUE(fs::status(rig.exe).permissions() == (fs::perms::owner_all));
  // The new program may still be at work when the script returns, so its marker is polled for up
  // to 300 times 10 ms, about 3 seconds.
  for (int i = 0; i < 300 && !fs::exists(marker); ++i) ::usleep(10000);
  EXPECT_EQ(read_file(marker), "new\n");
  // Success clears the staged copy, the script, the download and the .new file. The backup stays
  // as the way back to the old version.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(rig.package));
  EXPECT_FALSE(fs::exists(rig.exe.string() + ".new"));
  EXPECT_TRUE(fs::exists(backup));
}

// Runs the sh script without install_update(), so a test can break one thing the installation
// would have set up correctly.
struct ScriptRig {
  TempDir tmp;
  fs::path install = tmp / "app's dir";
  fs::path target = install / "qel-download-station";
  fs::path source = tmp / "qel_update_1.exe";
  fs::path result = tmp / "logs" / "update.log";
  fs::path script = tmp / "qel_update_1.sh";
  // Harmless if the script does start it.
  std::string package = "#!/bin/sh\nexit 0\n";

  ScriptRig() {
    fs::create_directories(install);
    fs::create_directories(result.parent_path());
    write_file(target, "old program");
    write_file(source, package);
  }
  // Describes an update that should succeed; each test then spoils one value or file. Every call
  // forks once to get an ended pid.
  ScriptParams params() {
    ScriptParams p;
    p.source = source.string();
    p.target = target.string();
    p.stage = target.string() + ".new";
    p.download = (tmp / "download.bin").string();
    p.result = result.string();
    p.script = script.string();
    p.expected_sha256 = sha256_hex(package);
    p.owner_pid = ended_pid();
    p.wait_seconds = 1;
    p.attempts = 2;
    p.pause_seconds = 0;
    return p;
  }
  platform::ChildResult run(const ScriptParams& p) {
    // The script is written anew for each run, from the parameters as the test has changed them.
    write_file(script, update_script(p));
    return run_script({"/bin/sh", script.string()});
  }
};

TEST(UpdateScript, FailuresLeaveTheOldExecutableAndSayWhy) {
  {
    ScriptRig rig;  // the staged copy changed after the checks
    // No longer matches expected_sha256, which was computed from the original package text.
    write_file(rig.source, "tampered");
    rig.run(rig.params());
    EXPECT_EQ(read_file(rig.result), "FAILED Staged copy hash mismatch\n");
    EXPECT_EQ(read_file(rig.target), "old program");
    EXPECT_TRUE(fs::exists(rig.source));
  }
  {
    ScriptRig rig;  // this test process is the owner and never ends
    auto p = rig.params();
    // The script waits wait_seconds, here 1, for this live process and then gives up.
    p.owner_pid = static_cast<unsigned>(::getpid());
    rig.run(p);
    EXPECT_EQ(read_file(rig.result), "FAILED Original process did not exit\n");
    EXPECT_EQ(read_file(rig.target), "old program");
  }
  {
    ScriptRig rig;  // the stage cannot be written
    auto p = rig.params();
    // The parent folder does not exist, so both attempts fail.
    p.stage = (rig.tmp / "no such folder" / "x.new").string();
    rig.run(p);
    const std::string text = read_file(rig.result);
    // Only the prefix is fixed; the reason after it is left open.
    EXPECT_EQ(text.rfind("FAILED Replacement failed: ", 0), 0u) << text;
    EXPECT_EQ(read_file(rig.target), "old program");
    // The script removes itself after a success but stays after this failure.
    EXPECT_TRUE(fs::exists(rig.script));
  }
}

}  // namespace
}  // namespace qel::update
