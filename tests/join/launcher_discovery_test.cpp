/*
 * Runs launcher discovery against temporary folder trees and made-up surroundings, so results do
 * not hang on the variables or programs of the machine. The end-to-end tests plant files, hand
 * discover_launcher a DiscoveryEnv whose callbacks supply variables, keep log lines and answer
 * program runs, then compare the path found or its JSON form. The table tests feed text straight
 * to the parsing and quoting helpers. Windows steps are switched on by a field of the environment,
 * so their order and command lines can be checked on Linux too, where a backslash is an ordinary
 * character in a file name.
 */
#include "join/launcher_discovery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "../platform/temp_dir_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;
using qel::testing::write_file;

// On Windows the home folders are the system's known folders, which no variable moves: a
// home laid out by variables is a Linux set-up (the Windows steps are LauncherDiscoveryWindows).
#ifdef _WIN32
#define QEL_SKIP_VARIABLE_HOME() \
  GTEST_SKIP() << "Linux only: the home folders come from variables (XDG layout), not Windows known folders"
#else
// Expands to a statement that does nothing, so the semicolon after each use is valid. The Windows
// form returns from the enclosing function, so the macro has to stand directly in the test body.
#define QEL_SKIP_VARIABLE_HOME() (void)0
#endif

// A home folder with the XDG layout; variables not set here are unset. No program runs.
struct Home {
  TempDir dir;
  // A name missing here reads as unset and never falls back to the real environment of the
  // process.
  std::map<std::string, std::string> vars;
  std::vector<std::string> log;
  Home() {
    vars["HOME"] = dir.path().string();
    // Points the system-wide data folder into the temporary tree, so desktop entries installed on
    // the machine stay out of the results. DesktopEntries plants a file under "sys/applications"
    // to show this variable is followed.
    vars["XDG_DATA_DIRS"] = (dir.path() / "sys").string();
  }
  // Takes a path relative to the temporary home, creates the missing parent folders and returns
  // the full path. The default text is enough wherever a file only has to exist.
  fs::path put(const std::string& rel, const std::string& text = "x") {
    const fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    write_file(p, text);
    return p;
  }
  // The callbacks capture this Home by pointer, which holds because the environment lives only for
  // this one call. Log lines add up over repeated calls, so a test that counts them needs a fresh
  // Home.
  LauncherDiscovery discover() {
    DiscoveryEnv env;
    env.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.program_files = dir.path() / "opt";
    env.log = [this](std::string_view line) { log.emplace_back(line); };
    // Every command gets no output, so what is found can only come from the files that were laid
    // out.
    env.run = [](const std::vector<std::string>&, const fs::path&) -> std::optional<std::string> {
      return std::nullopt;
    };
    return discover_launcher(env);
  }
};

// Each row drops the winner of the row before: with all four present "programs" wins, without it
// "local" wins over "opt", and "opt" wins over "roaming". Together the rows fix the whole order of
// precedence, and the last one covers finding nothing.
TEST(LauncherDiscovery, InstallFoldersInOrder) {
  QEL_SKIP_VARIABLE_HOME();
  const std::string programs = ".local/share/Programs/BeamMP-Launcher/BeamMP-Launcher";
  const std::string local = ".local/share/BeamMP-Launcher/BeamMP-Launcher";
  const std::string opt = "opt/BeamMP-Launcher/BeamMP-Launcher.exe";
  const std::string roaming = ".config/BeamMP-Launcher/BeamMP-Launcher";
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  } cases[] = {
      {{programs, local, opt, roaming}, programs},
      {{local, opt}, local},
      {{opt, roaming}, opt},
      {{roaming}, roaming},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Home home;
    for (const auto& p : c.present) home.put(p);
    const auto found = home.discover();
    // An empty expectation is compared as empty text, because joining an empty name to the home
    // folder would give the home folder with a trailing separator instead.
    EXPECT_EQ(found.launcher_path, c.expected.empty() ? "" : (home.dir.path() / c.expected).string());
    const auto answer = discovery_json(found);
    EXPECT_EQ(answer["installed"], !c.expected.empty());
    EXPECT_EQ(answer["registryHit"], "");
    // One search writes exactly one log line. The check is fatal because the line is indexed
    // below.
    ASSERT_EQ(home.log.size(), 1u);
    // The launcher is logged as a quoted JSON string, hence the dump. The elapsed time differs
    // from run to run, so the comparison stops at "elapsed=" and only asks that the line starts
    // with this text.
    const std::string head =
        "detect_beammp: registry_hit=\"\" launcher=" + answer["launcherPath"].dump() + " localInstaller=\"\" elapsed=";
    EXPECT_EQ(home.log[0].rfind(head, 0), 0u) << home.log[0];
  }
}

// The folder sits exactly where the "local" install file would be found, so a check for mere
// existence would wrongly accept it.
TEST(LauncherDiscovery, FolderNamedLikeTheLauncherIsNoLauncher) {
  Home home;
  fs::create_directories(home.dir.path() / ".local/share/BeamMP-Launcher/BeamMP-Launcher");
  EXPECT_EQ(home.discover().launcher_path, "");
}

TEST(LauncherDiscovery, OnlyALocalInstallerInDownloads) {
  QEL_SKIP_VARIABLE_HOME();
  Home home;
  const fs::path installer = home.put("Downloads/BeamMP-Launcher.exe");
  const auto answer = discovery_json(home.discover());
  // Compares the whole object, so a surplus or missing key fails as well. The path passes through
  // dump to be escaped as JSON. An installer in Downloads is reported in its own fields and must
  // not count as an installed launcher.
  EXPECT_EQ(answer, nlohmann::json::parse(R"({"installed":false,"launcherPath":"","registryHit":"",
      "localInstaller":)" + nlohmann::json(installer.string()).dump() +
                                          R"(,"localInstallerExists":true})"));
}

// The installer left in Downloads: in the profile's own "Downloads" and in the Downloads known
// folder, which differ once the user has moved Downloads (user-dirs.dirs names another folder).
TEST(LauncherDiscovery, LocalInstallerInEitherDownloadsFolder) {
  QEL_SKIP_VARIABLE_HOME();
  const std::string profile = "Downloads/BeamMP-Launcher.exe", moved = "Moved/BeamMP-Launcher.exe";
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  } cases[] = {
      {{profile}, profile},
      {{moved}, moved},
      {{moved, profile}, profile},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Home home;
    // Written for every row, so the first row also shows that the profile's own folder is still
    // searched after Downloads has been moved. With an installer in both folders the profile's one
    // wins.
    home.put(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Moved\"\n");
    for (const auto& p : c.present) home.put(p);
    const auto answer = discovery_json(home.discover());
    EXPECT_EQ(answer["localInstaller"], c.expected.empty() ? "" : (home.dir.path() / c.expected).string());
    EXPECT_EQ(answer["localInstallerExists"], !c.expected.empty());
    EXPECT_EQ(answer["installed"], false);
  }
}

// A player who runs the Windows game under Wine (Proton, Lutris, Bottles) has BeamMP's Windows
// installer put the launcher into the game's prefix: it is found there, after every place of
// the Linux launcher, in the order Windows' own folders are searched.
TEST(LauncherDiscovery, TheWindowsLauncherInTheGamesPrefix) {
  QEL_SKIP_VARIABLE_HOME();
  const std::string pfx = ".local/share/Steam/steamapps/compatdata/284160/pfx/";
  const std::string user = pfx + "drive_c/users/steamuser/";
  const std::string roaming = user + "AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe";
  const std::string programs = user + "AppData/Local/Programs/BeamMP-Launcher/BeamMP-Launcher.exe";
  const std::string program_files = pfx + "drive_c/Program Files/BeamMP-Launcher/BeamMP-Launcher.exe";
  const std::string linux_launcher = ".local/share/BeamMP-Launcher/BeamMP-Launcher";
  const std::string lutris = "Games/beamng/drive_c/users/player/AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe";
  // This prefix gets no "BeamNG" folder under AppData/Local, unlike the other two, so a launcher
  // in it must be found without that trace of the game.
  const std::string unstarted =
      "Games/beamng-new/drive_c/users/player/AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe";
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::string expected;
  } cases[] = {
      {"where BeamMP's installer puts it", {roaming}, roaming},
      {"Local Programs before Roaming", {roaming, programs}, programs},
      {"Program Files of the prefix", {program_files}, program_files},
      {"the Linux launcher first", {roaming, linux_launcher}, linux_launcher},
      {"a Lutris prefix, under the Wine user's own name", {lutris}, lutris},
      {"a Lutris prefix whose game has not run yet", {unstarted}, unstarted},
      {"the game's prefix without a launcher", {}, ""},
  };
  // All three prefixes exist in every row and only the planted launcher differs. The last row
  // therefore shows that prefixes alone, even with the game's data folder inside, give no result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    fs::create_directories(home.dir.path() / user / "AppData/Local/BeamNG");
    fs::create_directories(home.dir.path() / "Games/beamng/drive_c/users/player/AppData/Local/BeamNG");
    // The Lutris game file names its prefix by full path, which has to point into this row's own
    // temporary home.
    home.put(".config/lutris/games/beamng-1.yml",
             "game:\n  prefix: " + (home.dir.path() / "Games/beamng").string() + "\n");
    fs::create_directories(home.dir.path() / "Games/beamng-new/drive_c/users/player/AppData/Local");
    home.put(".config/lutris/games/beamng-2.yml",
             "game:\n  prefix: " + (home.dir.path() / "Games/beamng-new").string() + "\n");
    for (const auto& p : c.present) home.put(p);
    EXPECT_EQ(home.discover().launcher_path, c.expected.empty() ? "" : (home.dir.path() / c.expected).string());
  }
}

TEST(LauncherDiscovery, DesktopEntries) {
  QEL_SKIP_VARIABLE_HOME();
  Home home;
  // Used only to build the Exec text of the table; every row later runs in a home of its own, and
  // the path is rewritten to match.
  const fs::path launcher = home.put("portable/BeamMP-Launcher");
  // This file really exists, so the row that uses it is turned down for the program's name and not
  // for a missing file.
  const fs::path other = home.put("portable/BeamNG.drive.x64");
  const std::string exec = "[Desktop Entry]\nType=Application\nExec=" + launcher.string() + " --no-update\n";
  // The rows show that an entry's file name must contain "beammp" or "bmp" in either case, as
  // "Beam.desktop" is ignored, and that only Exec in the [Desktop Entry] section counts.
  struct Case {
    std::string rel;  // where the entry is written
    std::string text;
    bool found;
  } cases[] = {
      {"Desktop/BeamMP Launcher.desktop", exec, true},
      {"Desktop/BMP.DESKTOP", exec, true},
      {"Desktop/Beam.desktop", exec, false},
      {".local/share/applications/games/beammp.desktop", exec, true},  // one level down
      {".local/share/applications/a/b/beammp.desktop", exec, false},   // two levels down
      {"sys/applications/beammp.desktop", exec, true},                 // XDG_DATA_DIRS
      {"Desktop/beammp.desktop", "[Desktop Entry]\nExec=" + other.string() + "\n", false},
      {"Desktop/beammp.desktop", "[Desktop Entry]\nExec=/nowhere/BeamMP-Launcher\n", false},
      {"Desktop/beammp.desktop", "[Desktop Action x]\nExec=" + launcher.string() + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " " + c.text);
    // A new home for each row keeps an entry planted by an earlier row from being found again.
    Home each;
    const fs::path l = each.put("portable/BeamMP-Launcher");
    std::string text = c.text;
    // Swaps the shared home's launcher path for this row's one. The loop searches from the start
    // each time, so it ends only because the new path does not contain the old one. Rows that name
    // another program pass through unchanged.
    for (auto at = text.find(launcher.string()); at != std::string::npos; at = text.find(launcher.string()))
      text.replace(at, launcher.string().size(), l.string());
    each.put(c.rel, text);
    EXPECT_EQ(each.discover().launcher_path, c.found ? l.string() : "");
  }

  // An entry whose program is missing is passed over for the next one.
  Home both;
  const fs::path l = both.put("portable/BeamMP-Launcher");
  both.put("Desktop/beammp.desktop", "[Desktop Entry]\nExec=/nowhere/BeamMP-Launcher\n");
  // The path is in quotes here, so this also covers a quoted Exec line from file to result.
  both.put("Desktop/bmp.desktop", "[Desktop Entry]\nExec=\"" + l.string() + "\"\n");
  EXPECT_EQ(both.discover().launcher_path, l.string());
}

TEST(LauncherDiscovery, LinkedEntriesAndSpecialFilesAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it plants a symbolic link and a FIFO, which Wine cannot make";
#else
  Home home;
  const fs::path launcher = home.put("portable/BeamMP-Launcher");
  // The entry is well formed and its launcher exists, so the link is the only ground for refusing
  // it. The file itself lies in a folder that is not searched.
  const fs::path real = home.put("elsewhere/beammp.desktop", "[Desktop Entry]\nExec=" + launcher.string() + "\n");
  fs::create_directories(home.dir.path() / "Desktop");
  fs::create_symlink(real, home.dir.path() / "Desktop/beammp.desktop");
  // Opening a FIFO for reading normally blocks until a writer appears, so a search that opened
  // this entry would hang instead of failing. The check is fatal because without the FIFO the test
  // would prove nothing about it.
  ASSERT_EQ(::mkfifo((home.dir.path() / "Desktop/bmp.desktop").c_str(), 0600), 0);
  EXPECT_EQ(home.discover().launcher_path, "");
#endif
}

// Only text is parsed here, so none of the paths has to exist. Arguments and field codes such as
// %U are dropped, quotes and backslash escapes are resolved, and blanks around "=" are allowed. A
// translated key such as Exec[de], or an Exec ahead of the section header, gives no program.
TEST(LauncherDiscovery, DesktopEntryProgram) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"[Desktop Entry]\nExec=/opt/b/BeamMP-Launcher %U\n", "/opt/b/BeamMP-Launcher"},
      {"[Desktop Entry]\nExec = \"/home/u/My Games/BeamMP-Launcher\" --x\n", "/home/u/My Games/BeamMP-Launcher"},
      {"[Desktop Entry]\nExec=\"/a/b \\\"q\\\"/BeamMP-Launcher\"\n", "/a/b \"q\"/BeamMP-Launcher"},
      {"[Desktop Entry]\nExec=BeamMP-Launcher\n", std::nullopt},       // a PATH search
      {"[Desktop Entry]\nExec=\"/a/BeamMP-Launcher\n", std::nullopt},  // unclosed quote
      {"[Desktop Entry]\nExec[de]=/a/BeamMP-Launcher\n", std::nullopt},
      {"Exec=/a/BeamMP-Launcher\n[Desktop Entry]\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(desktop_entry_program(text), expected) << text;
}

TEST(LauncherDiscoveryWindows, ShortcutScriptQuoting) {
  // PowerShell also accepts the curly marks U+2018 to U+201B as single quotes, so each is doubled
  // with itself just like the plain one: O'Neil becomes O''Neil. The string literals are split
  // before "bmp" because the "b" would otherwise be read as another digit of the hex escape.
  const std::pair<std::string, std::string> literals[] = {
      {R"(C:\Users\a\Desktop\BeamMP.lnk)", R"('C:\Users\a\Desktop\BeamMP.lnk')"},
      {R"(C:\Users\O'Neil\bmp.lnk)", R"('C:\Users\O''Neil\bmp.lnk')"},
      {"C:\\x\\\xE2\x80\x98"
       "bmp\xE2\x80\x99.lnk",
       "'C:\\x\\\xE2\x80\x98\xE2\x80\x98"
       "bmp\xE2\x80\x99\xE2\x80\x99.lnk'"},
      {"C:\\x\\\xE2\x80\x9B\xE2\x80\x9A.lnk", "'C:\\x\\\xE2\x80\x9B\xE2\x80\x9B\xE2\x80\x9A\xE2\x80\x9A.lnk'"},
      {"C:\\x\\\xE2\x80\x9C.lnk", "'C:\\x\\\xE2\x80\x9C.lnk'"},  // a double quote mark stays single
  };
  for (const auto& [text, literal] : literals) EXPECT_EQ(powershell_literal(text), literal);
  // The script switches output to UTF-8 without a byte order mark before printing, so paths
  // outside ASCII survive the pipe. It prints one target per shortcut, and the quote in b'c is
  // doubled as above.
  EXPECT_EQ(shortcut_target_script({"C:\\a.lnk", "C:\\b'c.lnk"}),
            "$OutputEncoding=[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);$sh=New-Object "
            "-ComObject WScript.Shell;@('C:\\a.lnk','C:\\b''c.lnk')|ForEach-Object{$sh.CreateShortcut($_).TargetPath}");
  // chcp puts the console on UTF-8 before reg writes anything, and its own message goes to nul so
  // that it does not mix with the output to be parsed.
  EXPECT_EQ(
      registry_query_command(kUninstallKeys[1], kRegistryFlags[1]),
      "chcp 65001 >nul && reg query HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s /f BeamMP /d");

  const std::set<std::string> files = {"C:\\B\\BeamMP-Launcher.exe", "C:\\B\\notes.txt"};
  // Answers from the set instead of the disk, so Windows paths can be tested on Linux.
  const IsRegularFile is_file = [&](const std::string& p) { return files.count(p) > 0; };
  // The blank line and the target that no longer exists are passed over, and the blanks around the
  // third line are trimmed before it is looked up. The check after this one has a target that
  // exists but is not named like the launcher.
  EXPECT_EQ(
      launcher_from_shortcut_targets("\r\nC:\\gone\\BeamMP-Launcher.exe\r\n  C:\\B\\BeamMP-Launcher.exe \r\n", is_file),
      "C:\\B\\BeamMP-Launcher.exe");
  EXPECT_EQ(launcher_from_shortcut_targets("C:\\B\\notes.txt\r\n", is_file), "");
}

TEST(LauncherDiscoveryWindows, CommandLinesComeFromTheSystemFolder) {
  const fs::path sys = "C:\\Windows\\System32";
  const auto ps = shortcut_query_argv(sys, {"C:\\a.lnk"});
  ASSERT_EQ(ps.size(), 5u);
  // The last argument is the script and is checked separately. The program is given by its full
  // path under the system folder, so no PATH search decides which one starts.
  EXPECT_EQ(std::vector<std::string>(ps.begin(), ps.end() - 1),
            (std::vector<std::string>{"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile",
                                      "-NonInteractive", "-Command"}));
  EXPECT_EQ(ps[4], shortcut_target_script({"C:\\a.lnk"}));
  EXPECT_EQ(
      registry_query_argv(sys, kUninstallKeys[0], kRegistryFlags[0]),
      (std::vector<std::string>{
          "C:\\Windows\\System32\\cmd.exe", "/C",
          "chcp 65001 >nul && reg query HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s /f BeamMP /k"}));
  // Two of these values are edge cases: the empty PUBLIC must add no folder, and the trailing
  // backslash of ProgramData must not be doubled when the rest is joined on.
  std::map<std::string, std::string> vars = {{"USERPROFILE", "C:\\Users\\me"},
                                             {"PUBLIC", ""},
                                             {"APPDATA", "C:\\Users\\me\\AppData\\Roaming"},
                                             {"ProgramData", "C:\\ProgramData\\"}};
  auto env = [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(windows_shortcut_folders(env),
            (std::vector<std::string>{"C:\\Users\\me\\Desktop",
                                      "C:\\Users\\me\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs",
                                      "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"}));
  // The byte 0xFF never occurs in UTF-8, so the profile's Desktop is dropped and the other two
  // folders remain.
  vars["USERPROFILE"] = "bad\xff";
  EXPECT_EQ(windows_shortcut_folders(env).size(), 2u);
  // A name needs both the .lnk ending and "beammp" or "bmp", each in any case. ".bmp" has the word
  // without the ending, "Game.lnk" the ending without the word.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"BeamMP.lnk", true},
                                                                          {"bmp launcher.LNK", true},
                                                                          {"My BEAMMP.Lnk", true},
                                                                          {"BeamMP.url", false},
                                                                          {"Game.lnk", false},
                                                                          {".bmp", false},
                                                                          {"beammp", false}})
    EXPECT_EQ(is_launcher_shortcut_name(name), ok) << name;
}

// The Windows steps in order, with the programs they would run recorded: shortcuts first, then
// the registry, key by key and flag by flag, until an output names BeamMP.
TEST(LauncherDiscoveryWindows, ShortcutsThenRegistryUntilAnOutputNamesBeamMP) {
  TempDir tmp;
  // On Linux the Windows path text "<home>\Desktop" is one folder name.
  const std::string home = (tmp.path() / "home").string();
  const fs::path desktop = home + "\\Desktop";
  fs::create_directories(desktop / "nested");
  // The shortcuts can be empty because nothing here reads them: their targets come from the
  // recorded program's output.
  write_file(desktop / "BeamMP.lnk", "");
  write_file(desktop / "Game.lnk", "");
  write_file(desktop / "nested" / "bmp.lnk", "");
  const fs::path launcher = tmp.path() / "B" / "BeamMP-Launcher.exe";
  fs::create_directories(launcher.parent_path());
  write_file(launcher, "x");
  // On Windows this is the same file as the one just written. On Linux it is a separate file
  // beside folder "B", needed because the registry step joins folder and name with a backslash.
  write_file(launcher.parent_path().string() + "\\BeamMP-Launcher.exe", "x");

  struct Run {
    std::vector<std::string> argv;
    fs::path dir;
  };
  // Outputs are looked up by the last argument of the command: the registry command text itself,
  // or "ps" for any shortcut script, recognised by its opening words. A command without an entry
  // yields no output, and every run is recorded either way.
  auto discover = [&](std::map<std::string, std::string> outputs, std::vector<Run>& runs) {
    DiscoveryEnv env;
    env.env = [&](std::string_view n) -> std::optional<std::string> {
      if (n == "USERPROFILE") return home;
      return std::nullopt;
    };
    env.program_files = tmp.path() / "none";
    env.windows = true;
    env.system_folder = fs::path("C:\\Windows\\System32");
    env.run = [&](const std::vector<std::string>& argv, const fs::path& dir) -> std::optional<std::string> {
      runs.push_back({argv, dir});
      auto it = outputs.find(argv.back().rfind("$OutputEncoding=", 0) == 0 ? "ps" : argv.back());
      if (it == outputs.end()) return std::nullopt;
      return it->second;
    };
    return discover_launcher(env);
  };
  const std::string hkcu_k = registry_query_command(kUninstallKeys[0], "/k");
  const std::string wow_k = registry_query_command(kUninstallKeys[2], "/k");
  const std::string hklm_d = registry_query_command(kUninstallKeys[1], "/d");

  {  // A shortcut target that is the launcher ends the search before the registry.
    std::vector<Run> runs;
    const auto found = discover({{"ps", "\r\n" + launcher.string() + "\r\n"}}, runs);
    EXPECT_EQ(found.launcher_path, launcher.string());
    // A single run means the registry was never asked. The check is fatal because runs[0] is read
    // next.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].dir, fs::path("C:\\Windows\\System32"));
    const std::string& script = runs[0].argv.back();
    // Shortcuts directly on the desktop and one folder down are both passed to the script, while
    // the unrelated one is filtered out by name beforehand.
    EXPECT_NE(script.find("'" + (desktop / "BeamMP.lnk").string() + "'"), std::string::npos) << script;
    EXPECT_NE(script.find("'" + (desktop / "nested" / "bmp.lnk").string() + "'"), std::string::npos) << script;
    EXPECT_EQ(script.find("Game.lnk"), std::string::npos) << script;
  }
  {  // No target: the registry, /k for every key, then /d, until an output mentions BeamMP.
    std::vector<Run> runs;
    // The shortcut target does not exist, so the registry is asked. The third key does give output
    // for /k but without the name, so the search goes on to /d and stops at the second key. The
    // last entry would match too, and is there to show that it is never reached.
    const auto found = discover(
        {{"ps", "C:\\nothing.exe\r\n"},
         {wow_k, "HKEY_LOCAL_MACHINE\\...\\Other\r\n"},
         {hklm_d, "HKLM\\x\\BeamMP\r\n    InstallLocation    REG_SZ    " + launcher.parent_path().string() + "\r\n"},
         {registry_query_command(kUninstallKeys[2], "/d"), "BeamMP never asked"}},
        runs);
    std::vector<std::string> asked;
    for (const auto& r : runs) asked.push_back(r.argv.back().substr(0, 5) == "chcp " ? r.argv.back() : "ps");
    EXPECT_EQ(asked, (std::vector<std::string>{"ps", hkcu_k, registry_query_command(kUninstallKeys[1], "/k"), wow_k,
                                               registry_query_command(kUninstallKeys[0], "/d"), hklm_d}));
    // The hit is the first line that mentions BeamMP, here the key line, while the launcher comes
    // from the InstallLocation value beneath it.
    EXPECT_EQ(found.registry_hit, "HKLM\\x\\BeamMP");
    // The folder joined the Windows way, which on Linux names a file beside "B".
    EXPECT_EQ(found.launcher_path, launcher.parent_path().string() + "\\BeamMP-Launcher.exe");
  }
  {  // Without the system folder nothing runs at all.
    std::vector<Run> runs;
    DiscoveryEnv env;
    env.env = [](std::string_view) { return std::nullopt; };
    env.program_files = tmp.path() / "none";
    env.windows = true;
    // This folder is what the full paths of powershell.exe and cmd.exe are built from, so without
    // it both the shortcut and the registry step are left out.
    env.system_folder.reset();
    env.run = [&](const std::vector<std::string>& argv, const fs::path& dir) -> std::optional<std::string> {
      runs.push_back({argv, dir});
      return std::nullopt;
    };
    EXPECT_EQ(discover_launcher(env).launcher_path, "");
    EXPECT_TRUE(runs.empty());
  }
}

TEST(LauncherDiscoveryWindows, RegistryOutput) {
  // The uninstaller is listed as an existing file, so its row is turned down for what it is and
  // not because it is missing.
  const std::set<std::string> files = {"C:\\B\\BeamMP-Launcher.exe", "C:\\B\\uninstall.exe"};
  const IsRegularFile is_file = [&](const std::string& p) { return files.count(p) > 0; };
  // The key does not contain the name, so in the rows that use it the mention has to come from a
  // line below.
  const std::string key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6E2A-11}";
  // The hit and the launcher are found independently: the hit is the first line with the name in
  // any case, trimmed, while the path may come from a line before or after it. In "icon with
  // index" the hit is the DisplayName line and the path comes from DisplayIcon with ",0" cut off.
  // In the last row the hit is a path line that still yields no launcher.
  struct Case {
    std::string name;
    std::string output;
    bool mentions;
    std::string hit;
    std::string launcher;
  } cases[] = {
      {"no mention", key + "\r\n    DisplayName    REG_SZ    Other\r\n", false, "", ""},
      {"key name only",
       "\r\nHKEY_CURRENT_USER\\...\\Uninstall\\BeamMP-Launcher\r\n\r\nEnd of search: 1 match(es) found.\r\n", true,
       "HKEY_CURRENT_USER\\...\\Uninstall\\BeamMP-Launcher", ""},
      {"icon with index",
       key + "\r\n    DisplayName    REG_SZ    BeamMP\r\n    DisplayIcon    REG_SZ    C:\\B\\BeamMP-Launcher.exe,0\r\n",
       true, "DisplayName    REG_SZ    BeamMP", "C:\\B\\BeamMP-Launcher.exe"},
      {"quoted icon with index",
       key +
           "\r\n    DisplayName    REG_SZ    BeamMP\r\n    DisplayIcon    REG_SZ    \"C:\\B\\BeamMP-Launcher.exe\",0\r\n",
       true, "DisplayName    REG_SZ    BeamMP", "C:\\B\\BeamMP-Launcher.exe"},
      {"folder with trailing backslash",
       key + "\r\n    InstallLocation    REG_SZ    C:\\B\\\r\n    Publisher    REG_SZ    BeamMP\r\n", true,
       "Publisher    REG_SZ    BeamMP", "C:\\B\\BeamMP-Launcher.exe"},
      {"folder without backslash", key + "\r\n    InstallLocation    REG_EXPAND_SZ    C:\\B\r\n    x REG_SZ BeamMP\r\n",
       true, "x REG_SZ BeamMP", "C:\\B\\BeamMP-Launcher.exe"},
      {"variable not expanded", key + "\r\n    InstallLocation    REG_EXPAND_SZ    %LOCALAPPDATA%\\B\r\n  BeamMP\r\n",
       true, "BeamMP", ""},
      {"uninstaller is not the launcher",
       key + "\r\n    UninstallString    REG_SZ    \"C:\\B\\uninstall.exe\" /S\r\n  beammp\r\n", true, "beammp", ""},
      {"lower-case value names are no value lines",
       key + "\r\n    displayicon    REG_SZ    C:\\B\\BeamMP-Launcher.exe\r\n", true,
       "displayicon    REG_SZ    C:\\B\\BeamMP-Launcher.exe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_registry_output(c.output, is_file);
    EXPECT_EQ(answer.mentions_beammp, c.mentions);
    EXPECT_EQ(answer.registry_hit, c.hit);
    EXPECT_EQ(answer.launcher_path, c.launcher);
  }
}

}  // namespace
}  // namespace qel::join
