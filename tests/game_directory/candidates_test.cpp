/*
 * Lays out home folders, launcher ini files, Wine prefixes and game logs on disk, scans them with
 * collect_user_folder_candidates and compares the candidates, the selected folder and the message.
 * UserFolders serves the cases of a single native installation, while SteamPlayHome and
 * ProtonLibrary build the ones with Wine prefixes. A layout has to be complete before its scan,
 * and the lists are compared in order, since the order is part of the result. Running games and
 * launchers are mostly handed in as data; one test starts a real child process. The remaining
 * tests check which folders may be listed or accepted as a game user folder at all.
 */
#include "game_directory/candidates.hpp"

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "fakes/fake_program.hpp"
#include "game_directory/ledger.hpp"
#include "game_directory/run_evidence.hpp"
#include "game_folder_support.hpp"
#include "platform/known_folders.hpp"
#include "platform/links_support.hpp"
#include "platform/mount_namespace_support.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::mkdirs;
using testing::put;
using testing::TempDir;

// The label says by which rule a folder was found, not which folder it is: further down one and
// the same path appears under k1a, k1e and k1b as the evidence around it changes. The texts are
// compared exactly, so a new wording in the scan has to be repeated here.
const char* const k1a = "启动器userFolder（按官方规则解析）";
const char* const k1b = "启动器直接用户目录（日志路径匹配）";
const char* const k1c = "current候选（尚未验证）";
const char* const k1d = "启动器用户目录/current";
const char* const k1e = "启动器上级目录（需运行证据确认）";
const char* const k2 = "默认current目录";
const char* const k5 = "设置中手动选择的目录";
const char* const k6a = "兼容current目录";
const char* const k6e = "旧版候选（尚未验证）";

// A home folder standing for the user's profile, with the known folders inside it and
// Windows-style program folders beside it.
class UserFolders : public ::testing::Test {
 protected:
  // Makes the launcher's BeamNG folder but not default_current below it. A test that wants the
  // default folder among the candidates has to create it.
  UserFolders() {
    mkdirs(local / "BeamNG");
    mkdirs(root / "Windows");
    mkdirs(root / "Program Files");
  }
  // Points the system folder variables into the temporary root, so the rules for protected folders
  // can be tried on Linux too, with folders the test may create.
  platform::EnvLookup lookup() const {
    return testing::env_of({{"HOME", home.string()},
                            {"WINDIR", (root / "Windows").string()},
                            {"PROGRAMFILES", (root / "Program Files").string()}});
  }
  // A game counts as running when it is handed in here; the default is none. The last value is the
  // flag for a failed process scan, which SelectionMessages sets to true.
  GameEnvironment environment(std::vector<GameProcess> running = {}) const {
    return GameEnvironment{local, std::move(running), home / "Documents", false};
  }
  void ini(const std::string& text) const { put(local / "BeamNG/BeamNG.drive.ini", text); }
  UserFolderScan collect(const json& cfg = json::object(), std::vector<GameProcess> running = {}) const {
    return collect_user_folder_candidates(environment(std::move(running)), cfg, lookup());
  }
  static std::vector<UserFolderCandidate> listed(const UserFolderScan& scan) { return scan.candidates; }
  // canonical throws for a missing path, so the folder must exist before the expectation is built.
  // It also resolves links, which means the scan has to answer resolved paths as well.
  static UserFolderCandidate cand(const fs::path& p, const char* label, bool trusted) {
    return UserFolderCandidate{fs::canonical(p), label, trusted};
  }

  // The fields below are initialised from one another, from tmp down to default_current, so their
  // order must stay. root is made canonical because the temporary folder may itself be reached
  // through a link.
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path home = mkdirs(root / "home");
  fs::path local = home / ".local/share";
  // Just a path at this point, unlike home above it, which mkdirs creates.
  fs::path default_current = local / "BeamNG/BeamNG.drive/current";
};

// One layout is changed step by step and scanned after each change, so every step relies on the
// folders and logs left by the ones before it.
TEST_F(UserFolders, LauncherUserFolderBranches) {
  const fs::path u = mkdirs(root / "Games/BeamNG user");
  mkdirs(default_current);

  // The folder has no current folder inside, so it is itself the trusted candidate. The default
  // folder exists but loses its trust as soon as the launcher names a folder of its own.
  ini("userFolder=" + u.string() + "\n");
  EXPECT_EQ(listed(collect()), (std::vector{cand(u, k1a, true), cand(default_current, k2, false)}));
  mkdirs(local / "BeamNG/rel");
  ini("userFolder=rel\n");  // relative to the BeamNG folder
  EXPECT_EQ(listed(collect())[0], cand(local / "BeamNG/rel", k1a, true));

  // Spaces around the equals sign and quotes around the value must be accepted. With a current
  // folder inside, trust moves to that one, and the named folder stays as an untrusted second.
  ini("userFolder = \"" + u.string() + "\"\n");
  mkdirs(u / "current");
  EXPECT_EQ(listed(collect()),
            (std::vector{cand(u / "current", k1d, true), cand(u, k1e, false), cand(default_current, k2, false)}));

  // A log that names the folder it lies in is evidence for that folder: it moves ahead of its own
  // current folder, takes the trust and changes its label.
  put(u / "beamng.log", "User Path: " + u.string() + "\n");
  EXPECT_EQ(listed(collect()),
            (std::vector{cand(u, k1b, true), cand(u / "current", k1c, false), cand(default_current, k2, false)}));

  // U's own log names U and the log in current names current: neither is trusted, and
  // nothing later is while userFolder is set.
  put(u / "current/beamng.log", "User Path: " + (u / "current").string() + "\n");
  // The two logs cancel each other out: the order returns to what it was before there were logs,
  // but without a trusted entry, so there is nothing to select.
  auto scan = collect();
  EXPECT_EQ(listed(scan),
            (std::vector{cand(u / "current", k1d, false), cand(u, k1e, false), cand(default_current, k2, false)}));
  EXPECT_FALSE(scan.selected);
  EXPECT_EQ(scan.message, "未找到可确认的current或启动器用户目录；旧版本目录只能作为待验证候选。");
  EXPECT_FALSE(scan.game_running);
}

// Gives the scan one folder for each of several weaker sources and fixes the order in which they
// are listed. None is trusted, and known deliberately gets no current folder, so that it is listed
// itself, followed by its version folders.
TEST_F(UserFolders, OtherSourcesInOrder) {
  const fs::path compat = mkdirs(root / "compat");
  mkdirs(compat / "current");
  const fs::path install = mkdirs(root / "install");
  const fs::path startup_user = mkdirs(install / "user");
  // The relative UserPath is resolved against the installPath of the launcher's ini: "user"
  // becomes install/user.
  put(install / "startup.ini", "UserPath=user\n");
  const fs::path known = mkdirs(local / "BeamNG/BeamNG.drive");
  mkdirs(known / "settings");
  // Made before 0.30 but expected after it, so the list must not follow the order of creation.
  mkdirs(known / "0.31");
  mkdirs(known / "0.30");
  mkdirs(local / "BeamNG.drive/current");
  const fs::path moved_to = mkdirs(root / "moved");
  mkdirs(moved_to / "settings");
  // A minimal shortcut: two zero bytes, the target path, one zero byte. The lengths are passed
  // explicitly because a string built from the literal alone would end at its first zero byte and
  // come out empty.
  put(home / "Documents/BeamNG.drive/moved here.lnk",
      std::string("\0\0", 2) + moved_to.string() + std::string("\0", 1));
  // The first key has to be spelled exactly like this, since the two compat candidates are found
  // through it.
  ini("userPathWithouVersion=" + compat.string() + "\ninstallPath=" + install.string() + "\nversion=0.32\n");
  const fs::path manual = mkdirs(root / "manual");

  // The mods folder is not created. Its parent is what becomes the candidate, and that one exists.
  auto scan = collect(json{{"offlineModsPath", (manual / "mods").string()}});
  EXPECT_EQ(listed(scan),
            (std::vector{cand(compat / "current", "启动器兼容配置/current", false),
                         cand(compat, "启动器兼容配置", false), cand(startup_user, "startup.ini自定义目录", false),
                         cand(manual, k5, false), cand(known, "旧版用户目录", false), cand(known / "0.30", k6e, false),
                         cand(known / "0.31", k6e, false), cand(local / "BeamNG.drive/current", k6a, false),
                         cand(moved_to, "用户文件夹迁移记录（待验证）", false)}));
  EXPECT_EQ(scan.message, "手动目录缺少当前启动器的确认信息，请验证该目录或在启动器核对。");
}

// Calls the push function directly, on one growing list. The later checks count on the entries
// pushed earlier: index 0 is first, index 1 is "Program Files2".
TEST_F(UserFolders, PushRules) {
  const ProtectedFolders rules = protected_folders(lookup());
  std::vector<UserFolderCandidate> list;
  const fs::path first = mkdirs(root / "first");
  qel::testing::PlantedLinks links;
  QEL_PLANT_LINK(links, first, root / "first-alias");
  push_user_folder_candidate(list, first, "a", false, rules);
  // Two paths to one folder make one entry. The second push can raise the trust, while the label
  // stays the one of the first push, "a".
  push_user_folder_candidate(list, root / "first-alias", "b", true, rules);  // same folder, trusted now
  EXPECT_EQ(list, (std::vector{cand(first, "a", true)}));

  // Never listed: install folders, program and system folders, missing folders, the user's
  // profile (the home folder here; Windows names its own, whatever HOME says).
  put(mkdirs(root / "install-a") / "BeamNG.drive.exe");
  put(mkdirs(root / "install-b") / "Bin64/BeamNG.drive.x64.exe");
  const auto profile = platform::profile_dir(lookup());
  ASSERT_TRUE(profile);
  // Pushed as trusted on purpose: trust must not get a refused folder onto the list, so the size
  // stays 1.
  for (const fs::path& refused : {root / "install-a", root / "install-b", mkdirs(root / "Program Files/BeamNG"),
                                  mkdirs(root / "Windows/Temp"), fs::path("/usr/share"), root / "missing", *profile})
    push_user_folder_candidate(list, refused, "x", true, rules);
  EXPECT_EQ(list.size(), 1u);
  // Begins with the same letters as the protected "Program Files" but is not inside it. A plain
  // comparison of text prefixes would refuse it, so the rule has to compare whole folder names.
  push_user_folder_candidate(list, mkdirs(root / "Program Files2"), "beside", false, rules);
  EXPECT_EQ(list.back(), cand(root / "Program Files2", "beside", false));

  // Two entries are present when the loop starts; it adds new folders until the limit is reached,
  // so the list is exactly full for the next two pushes.
  for (int i = 0; list.size() < kMaxCandidates; ++i)
    push_user_folder_candidate(list, mkdirs(root / ("more" + std::to_string(i))), "more", false, rules);
  // On a full list even a folder that is already listed is left as it is: its trust does not rise,
  // as the last check shows. The limit therefore comes before the search for duplicates.
  push_user_folder_candidate(list, root / "Program Files2", "again", true, rules);  // the 13th push
  // A trusted newcomer does not push out an untrusted entry either; what came first stays.
  push_user_folder_candidate(list, mkdirs(root / "thirteenth"), "more", true, rules);
  EXPECT_EQ(list.size(), kMaxCandidates);
  EXPECT_FALSE(list[1].trusted);
}

// The hashed text is a fixed tag followed by userFolder, version, installPath, launcherPath and
// launcherWorkingDir, joined by "|". A changed order, separator or spelling gives another
// fingerprint for an unchanged set-up.
TEST_F(UserFolders, FingerprintBytes) {
  ini("userFolder=Games\\BeamNG\\\nversion=0.32.4\ninstallPath=C:\\Program Files (x86)\\Steam\\BeamNG.drive\n");
  // offlineModsPath is given as a number and is missing from the expected text, so neither its
  // value nor its wrong type may affect the fingerprint.
  auto scan = collect(json{
      {"launcherPath", "/opt/BeamMP/BeamMP-Launcher"}, {"launcherWorkingDir", "/opt/BeamMP"}, {"offlineModsPath", 5}});
#ifdef _WIN32
  // Windows names ignore letter case: the folder paths go in lower-cased with "/" separators,
  // no trailing "/"; the launcher's texts as written.
  EXPECT_EQ(scan.fingerprint, sha256_hex("v3-current-container|games/beamng|0.32.4|c:/program files (x86)/steam/"
                                         "beamng.drive|/opt/BeamMP/BeamMP-Launcher|/opt/BeamMP"));
  // A configuration that is not an object counts as empty. The two launcher fields are then empty
  // but keep their separators, hence the "||" at the end.
  EXPECT_EQ(collect(json::array()).fingerprint,
            sha256_hex("v3-current-container|games/beamng|0.32.4|c:/program files (x86)/steam/beamng.drive||"));
#else
  // Names are case-sensitive here: the paths go in as written, only a trailing "/" dropped.
  EXPECT_EQ(scan.fingerprint, sha256_hex("v3-current-container|Games\\BeamNG\\|0.32.4|C:\\Program Files (x86)\\Steam\\"
                                         "BeamNG.drive|/opt/BeamMP/BeamMP-Launcher|/opt/BeamMP"));
  EXPECT_EQ(collect(json::array()).fingerprint,
            sha256_hex("v3-current-container|Games\\BeamNG\\|0.32.4|C:\\Program Files (x86)\\Steam\\BeamNG.drive||"));
#endif
  // The trailing slash is dropped before hashing, so this folder and "/x/Game" at the end of the
  // test share one fingerprint. Between the two stands the same name in another letter case.
  ini("userFolder=/x/Game/\n");
  const std::string upper = collect().fingerprint;
  ini("userFolder=/x/game\n");
#ifdef _WIN32
  EXPECT_EQ(collect().fingerprint, upper) << "Windows names one folder in any letter case";
#else
  EXPECT_NE(collect().fingerprint, upper) << "/x/Game and /x/game are two roots";
#endif
  ini("userFolder=/x/Game\n");
  EXPECT_EQ(collect().fingerprint, upper);
}

// A Steam library with the game's Wine prefix, as Steam Play lays it out.
struct ProtonLibrary {
  fs::path library, prefix, local, user;
  // Creates the profile down to AppData/Local but no BeamNG folder in it. A fresh library
  // therefore offers no candidate until ini() or current() is called.
  explicit ProtonLibrary(const fs::path& at) : library(mkdirs(at)) {
    prefix = library / "steamapps/compatdata/284160/pfx";
    user = mkdirs(prefix / "drive_c/users/steamuser");
    local = mkdirs(user / "AppData/Local");
    mkdirs(prefix / "dosdevices");
    // Wine's drive letters are links in dosdevices. The target of c: is relative to that folder
    // and so leads to the prefix's drive_c, while z: below leads to the root of the host. Windows
    // paths in the ini files and launcher paths of these tests depend on the two.
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    fs::create_directory_symlink("/", prefix / "dosdevices/z:");
  }
  void ini(const std::string& text) const { put(local / "BeamNG/BeamNG.drive.ini", text); }
  // Creates the folder as well as naming it, so the call changes the layout and has to come before
  // the scan.
  fs::path current() const { return mkdirs(local / "BeamNG/BeamNG.drive/current"); }
};

// A home folder of its own per case, as UserFolders lays it out.
struct SteamPlayHome {
  // As in UserFolders, each field is initialised from the ones above it.
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path home = mkdirs(root / "home");
  // Made without a BeamNG folder inside, unlike in UserFolders: the case that links BeamNG into
  // the prefix needs that name to be free.
  fs::path local = mkdirs(home / ".local/share");
  fs::path default_current = local / "BeamNG/BeamNG.drive/current";
  UserFolderScan collect() const {
    return collect_user_folder_candidates(GameEnvironment{local, {}, home / "Documents", false}, json::object(),
                                          testing::env_of({{"HOME", home.string()}}));
  }
};

TEST(SteamPlay, ProtonLayoutsGiveTheirOwnCandidates) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  // The short form of the label, used while there is a single installation. With several, the
  // label names the library or the prefix as well, as the side-by-side cases expect.
  const std::string k2p = std::string("Steam Play（Proton）") + k2;
  const std::string k1ap = std::string("Steam Play（Proton）") + k1a;
  const std::string k6ap = std::string("Steam Play（Proton）") + k6a;
  struct Case {
    const char* what;
    // Lays the set-up out and answers the candidates expected.
    std::function<std::vector<UserFolderCandidate>(SteamPlayHome&)> arrange;
  };
  auto with_label = [](const fs::path& p, const std::string& label, bool trusted) {
    return UserFolderCandidate{fs::canonical(p), label, trusted};
  };
  // arrange returns the expected list because the paths in it exist only once the layout has been
  // made. Several cases create their last folder inside the return statement, which still happens
  // before the scan.
  const std::vector<Case> cases = {
      {"Steam in ~/.local/share",
       [&](SteamPlayHome& t) {
         ProtonLibrary steam(t.local / "Steam");
         return std::vector{with_label(steam.current(), k2p, true)};
       }},
      {"Steam in ~/.steam/steam only",
       [&](SteamPlayHome& t) {
         ProtonLibrary steam(t.home / ".steam/steam");
         return std::vector{with_label(steam.current(), k2p, true)};
       }},
      {"the Flatpak's Steam",
       [&](SteamPlayHome& t) {
         ProtonLibrary steam(t.home / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
         return std::vector{with_label(steam.current(), k2p, true)};
       }},
      {"a second library listed in libraryfolders.vdf, on another disk",
       [&](SteamPlayHome& t) {
         const fs::path steam = mkdirs(t.local / "Steam");
         ProtonLibrary other(t.root / "disk/Steam Library");
         // The main library is listed too but has no prefix, so it adds nothing. The second has a
         // space in its path and a nested block behind it, and the reader must cope with both.
         put(steam / "steamapps/libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                 "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + other.library.string() +
                 "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"284160\"\t\t\"1\"\n\t\t}\n\t}\n}\n");
         return std::vector{with_label(other.current(), k2p, true)};
       }},
      {"the launcher's userFolder as a Windows path of the prefix",
       [&](SteamPlayHome& t) {
         ProtonLibrary steam(t.local / "Steam");
         // Lies outside the Wine user's profile, so it can be found just through the ini, by
         // turning the C: path into one below drive_c. The trailing backslash in the ini must not
         // matter.
         const fs::path u = mkdirs(steam.prefix / "drive_c/BeamNG user");
         steam.ini("userFolder=C:\\BeamNG user\\\n");
         // An older location beside the named folder: it is listed after it and without trust.
         mkdirs(steam.user / "AppData/Local/BeamNG.drive/current");
         return std::vector{with_label(u, k1ap, true), with_label(steam.local / "BeamNG.drive/current", k6ap, false)};
       }},
      {"the userFolder on the Z: drive, that is the Linux root",
       [&](SteamPlayHome& t) {
         ProtonLibrary steam(t.local / "Steam");
         const fs::path u = mkdirs(t.root / "Games/BeamNG");
         // For a root of /tmp/x this gives "Z:/tmp/x/Games/BeamNG", and after the replacement
         // "Z:\tmp\x\Games\BeamNG", which leads through the z: link back to the Linux folder.
         std::string windows = "Z:" + u.string();
         std::replace(windows.begin(), windows.end(), '/', '\\');
         steam.ini("userFolder=" + windows + "\n");
         return std::vector{with_label(u, k1ap, true)};
       }},
      {"native and Proton side by side: the native one first, each label naming its place",
       [&](SteamPlayHome& t) {
         // Both folders are trusted, since each is the default of its own installation; trust does
         // not rank one installation above the other.
         mkdirs(t.default_current);
         ProtonLibrary steam(t.local / "Steam");
         return std::vector{
             with_label(t.default_current, std::string("本机（Linux）") + k2, true),
             with_label(steam.current(), "Steam Play（Proton：" + steam.library.string() + "）" + k2, true)};
       }},
      {"~/.local/share/BeamNG linked into the prefix, as BeamMP's Proton route does: one folder, "
       "labelled by where it lives",
       [&](SteamPlayHome& t) {
         ProtonLibrary steam(t.local / "Steam");
         const fs::path current = steam.current();
         // Native and Proton lookups now end in the same resolved folder. It must be listed once
         // and with the short label, because this is one installation and not two.
         fs::create_directory_symlink(steam.local / "BeamNG", t.local / "BeamNG");
         return std::vector{with_label(current, k2p, true)};
       }},
      {"two Proton libraries: each label names its library",
       [&](SteamPlayHome& t) {
         ProtonLibrary steam(t.local / "Steam");
         ProtonLibrary card(t.root / "card/SteamLibrary");
         // Names the card alone. The library that holds this list must be found without being
         // named in it, and it comes first.
         put(steam.library / "steamapps/libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + card.library.string() + "\"\n\t}\n}\n");
         return std::vector{
             with_label(steam.current(), "Steam Play（Proton：" + steam.library.string() + "）" + k2, true),
             with_label(card.current(), "Steam Play（Proton：" + card.library.string() + "）" + k2, true)};
       }},
      {"a Lutris prefix that its game file names, the Wine user under the Linux user's name",
       [&](SteamPlayHome& t) {
         const fs::path prefix = mkdirs(t.home / "Games/beamng-drive");
         // The prefix lies in a folder of the player's choice, so the path in this file is the way
         // to it. Its Wine user is "player", which shows that the profile name is not tied to
         // steamuser.
         put(t.home / ".config/lutris/games/beamng-drive-1700000000.yml",
             "game:\n  exe: drive_c/BeamNG/BeamNG.drive.exe\n  prefix: " + prefix.string() + "\nsystem: {}\n");
         const fs::path current = mkdirs(prefix / "drive_c/users/player/AppData/Local/BeamNG/BeamNG.drive/current");
         return std::vector{with_label(current, std::string("Lutris（Wine）") + k2, true)};
       }},
      {"a Bottles bottle, the Flatpak's",
       [&](SteamPlayHome& t) {
         const fs::path bottle = t.home / ".var/app/com.usebottles.bottles/data/bottles/bottles/BeamNG";
         const fs::path current = mkdirs(bottle / "drive_c/users/player/AppData/Local/BeamNG/BeamNG.drive/current");
         // The shared profile has a BeamNG folder as well, but no current folder in it, and must
         // not add a candidate.
         mkdirs(bottle / "drive_c/users/Public/AppData/Local/BeamNG");
         return std::vector{with_label(current, std::string("Bottles（Wine）") + k2, true)};
       }},
      {"a prefix of another game gives nothing",
       [&](SteamPlayHome& t) {
         mkdirs(t.local / "bottles/bottles/Other/drive_c/users/player/AppData/Local/Other");
         return std::vector<UserFolderCandidate>{};
       }},
      {"a library without the game's prefix gives nothing",
       [&](SteamPlayHome& t) {
         // Has a BeamNG folder in a complete profile, but under another compatdata number than the
         // one ProtonLibrary uses, so the prefix is not taken for the game's.
         mkdirs(t.local / "Steam/steamapps/compatdata/1234/pfx/drive_c/users/steamuser/AppData/Local/BeamNG");
         return std::vector<UserFolderCandidate>{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SteamPlayHome t;
    const auto expected = c.arrange(t);
    const auto scan = t.collect();
    EXPECT_EQ(scan.candidates, expected);
    // Trusted folders of two installations are never chosen between without evidence (below).
    if (expected.size() == 1) {
      // Wherever a case above expects a single candidate, that candidate is trusted, so it must
      // also be the selected one. For empty and longer lists the selection is left unchecked here.
      EXPECT_EQ(scan.selected, expected.front().path);
    }
  }
}

// The native game and the Windows game under Proton side by side, each with a trusted folder:
// never a silent pick, which loops (the helper lands in the folder of the game not played).
// The installation with evidence of use is taken: the only one whose trusted folders hold a
// game log, else the only one whose launcher left an ini. Where both were played, the newer log
// only tells which was played last: the player is asked. A configured folder is the player's
// choice, and so is their answer alone in a scan without a configured folder; without any,
// nothing is selected, the player is asked and each installation's folder offered.
TEST(SteamPlay, SeveralInstallationsAreNeverChosenSilently) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  enum Pick { kNone, kNative, kProton };
  struct Folders {
    fs::path native, proton;
  };
  struct Case {
    const char* what;
    // Lays out the evidence; answers the configuration.
    std::function<json(SteamPlayHome&, ProtonLibrary&, const Folders&)> arrange;
    Pick selected;
  };
  // Fixed times instead of the clock, as the cases depend on the distance between two logs. t -
  // day is 1699913600 and t - 7 * day is 1699395200, so the newer log is six days younger.
  const std::int64_t t = 1'700'000'000;
  const std::int64_t day = 86'400;
  const auto log_at = [](const fs::path& folder, std::int64_t when) {
    put(folder / "beamng.log", "log\n");
    // Set after the write, which would otherwise leave the current time on the file.
    testing::set_mtime(folder / "beamng.log", when);
  };
  // Gives both launchers an ini, which makes that evidence even; what then decides is the log or
  // the player's choice.
  const auto both_inis = [](SteamPlayHome& h, ProtonLibrary& steam) {
    put(h.local / "BeamNG/BeamNG.drive.ini", "version=0.37.6\n");
    steam.ini("version=0.36.4.0\n");
  };
  const std::vector<Case> cases = {
      {"no evidence: the player is asked",
       [](SteamPlayHome&, ProtonLibrary&, const Folders&) { return json::object(); }, kNone},
      {"only the Proton game left a log",
       [&](SteamPlayHome& h, ProtonLibrary& steam, const Folders& f) {
         both_inis(h, steam);
         log_at(f.proton, t);
         return json::object();
       },
       kProton},
      {"only the native game left a log",
       [&](SteamPlayHome& h, ProtonLibrary& steam, const Folders& f) {
         both_inis(h, steam);
         log_at(f.native, t);
         return json::object();
       },
       kNative},
      {"the native game played yesterday, the Proton game a week ago: the player is asked",
       [&](SteamPlayHome& h, ProtonLibrary& steam, const Folders& f) {
         // The native log is the newer one by six days and still does not win: two logs mean that
         // both games were played.
         both_inis(h, steam);
         log_at(f.native, t - day);
         log_at(f.proton, t - 7 * day);
         return json::object();
       },
       kNone},
      {"the Proton game played last, the native game before: the player is asked",
       [&](SteamPlayHome&, ProtonLibrary&, const Folders& f) {
         log_at(f.native, t - 7 * day);
         log_at(f.proton, t - day);
         return json::object();
       },
       kNone},
      {"no log, only the Proton launcher left an ini",
       [&](SteamPlayHome&, ProtonLibrary& steam, const Folders&) {
         // Without a log on either side, the single ini is the next best evidence and is enough to
         // select.
         steam.ini("version=0.33\n");
         return json::object();
       },
       kProton},
      {"the player chose the native folder, though only the Proton game left a log",
       [&](SteamPlayHome&, ProtonLibrary&, const Folders& f) {
         // Evidence and choice point to different installations here, so the case proves that the
         // choice comes first.
         log_at(f.proton, t);
         return json{{"offlineModsPath", (f.native / "mods").string()}};
       },
       kNative},
      {"both played, the native game last, and the player chose the Proton folder",
       [&](SteamPlayHome& h, ProtonLibrary& steam, const Folders& f) {
         both_inis(h, steam);
         log_at(f.native, t - day);
         log_at(f.proton, t - 7 * day);
         // The trailing slash on the configured folder must not keep it from matching the Proton
         // folder.
         return json{{"offlineModsPath", (f.proton / "mods/").string()}};
       },
       kProton},
      {"nothing played, and the player chose the Proton folder",
       [&](SteamPlayHome& h, ProtonLibrary& steam, const Folders& f) {
         both_inis(h, steam);
         return json{{"offlineModsPath", (f.proton / "mods").string()}};
       },
       kProton},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SteamPlayHome h;
    ProtonLibrary steam(h.local / "Steam");
    // Both folders exist before arrange runs, so both installations have a trusted folder in each
    // case and differ just in the evidence. Canonical paths are needed because they are compared
    // with the scan's resolved ones.
    const Folders f{fs::canonical(mkdirs(h.default_current)), fs::canonical(steam.current())};
    const json cfg = c.arrange(h, steam, f);
    const GameEnvironment environment{h.local, {}, h.home / "Documents", false};
    const auto lookup = testing::env_of({{"HOME", h.home.string()}});
    const std::string proton = "Steam Play（Proton：" + steam.library.string() + "）";
    const std::optional<fs::path> expected = c.selected == kNative   ? std::optional(f.native)
                                             : c.selected == kProton ? std::optional(f.proton)
                                                                     : std::nullopt;
    // The question lists the installations in the order of the choices, the native one first. When
    // a folder is selected there is nothing to ask, and the message is empty.
    const std::string message =
        c.selected != kNone
            ? ""
            : "检测到多套游戏安装（本机（Linux）、" + proton +
                  "）都有可用的用户目录，无法确认你在用哪一套；请在设置的「线下模组文件夹」中选择你在用的那一套。";
    // As the join's gate scans (the configured folder takes part), and as the mods folders
    // answer scans (no configured folder, only the player's answer which installation).
    const std::string answer = cfg.value("offlineModsPath", "");
    // The player's choice arrives as the configured folder in the first scan and as the separate
    // answer in the second. Both must come to the same result, or two callers would work in
    // different folders for one player.
    for (const auto& scan : {collect_user_folder_candidates(environment, cfg, lookup),
                             collect_user_folder_candidates(environment, json::object(), lookup, answer)}) {
      // The choices are offered even when a folder has been selected, so a caller cannot tell from
      // a filled list that the player must be asked.
      EXPECT_EQ(scan.choices, (std::vector<InstallationChoice>{{"本机（Linux）", f.native}, {proton, f.proton}}));
      EXPECT_EQ(scan.selected, expected);
      EXPECT_EQ(scan.message, message);
    }
  }
}

// The player's launcher living in one installation's Wine prefix (BeamMP's Windows launcher,
// which starts only the game of its own prefix) tells which game they play before a log does:
// the configured launcher, else the one that runs. Only the player's answer comes first, and a
// launcher whose prefix cannot be told decides nothing.
TEST(SteamPlay, ThePlayersLauncherInAPrefixDecidesBeforeALog) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  // The Windows view of the launcher file that the loop puts into the prefix: "C:" stands for
  // drive_c, so the rest of the path has to match that file's place below steam.user.
  const std::string in_prefix = "C:\\users\\steamuser\\AppData\\Roaming\\BeamMP-Launcher\\BeamMP-Launcher.exe";
  struct Place {
    fs::path native, proton, proton_launcher, linux_launcher;
  };
  struct Case {
    const char* what;
    std::function<json(const Place&)> config;
    std::vector<std::string> running;  // "proton" for the Windows path of the prefix's launcher
    bool proton_selected;
    bool proton_played = false;  // else only the native game left a log
  };
  const auto none = [](const Place&) { return json::object(); };
  // The native game has a log in each case, so the log alone would select native, or ask once the
  // Proton game has one too. A case that expects Proton thus shows that the launcher decided. The
  // same launcher listed twice counts as one, whereas a Linux and a Windows launcher together name
  // no single prefix and leave the decision to the log.
  const std::vector<Case> cases = {
      {"the configured launcher is the prefix's",
       [](const Place& p) {
         return json{{"launcherPath", p.proton_launcher.string()}};
       },
       {},
       true},
      {"the Windows launcher runs in the prefix", none, {"proton"}, true},
      {"it runs, and a copy of it it forked", none, {"proton", "proton"}, true},
      {"it runs, and both games left a log: nobody is asked", none, {"proton"}, true, true},
      {"a Windows launcher runs that the prefix does not hold", none, {"C:\\Other\\BeamMP-Launcher.exe"}, false},
      {"the Linux launcher runs", none, {"linux"}, false},
      {"the Linux launcher and the Windows one run", none, {"linux", "proton"}, false},
      {"the Linux launcher is configured while the Windows one runs",
       [](const Place& p) {
         // The configured launcher outranks the running one. As it lies in no prefix, the running
         // Windows launcher must not be used in its place.
         return json{{"launcherPath", p.linux_launcher.string()}};
       },
       {"proton"},
       false},
      {"the player answered the native game, the launcher in the prefix runs",
       [](const Place& p) {
         return json{{"offlineModsPath", (p.native / "mods").string()}};
       },
       {"proton"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SteamPlayHome h;
    ProtonLibrary steam(h.local / "Steam");
    // The two launcher files begin with the signatures of a Windows and of a Linux program. The
    // second literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would swallow it.
    const Place p{fs::canonical(mkdirs(h.default_current)), fs::canonical(steam.current()),
                  put(steam.user / "AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe", "MZ"),
                  put(h.root / "BeamMP/BeamMP-Launcher",
                      "\x7f"
                      "ELF")};
    put(p.native / "beamng.log", "log\n");
    if (c.proton_played) put(p.proton / "beamng.log", "log\n");
    GameEnvironment environment{h.local, {}, h.home / "Documents", false};
    // "proton" and "linux" are replaced by paths that exist only in this run; other texts are
    // passed on as they stand.
    for (const std::string& r : c.running)
      environment.launchers.push_back(r == "proton" ? in_prefix : r == "linux" ? p.linux_launcher.string() : r);
    const json cfg = c.config(p);
    const auto lookup = testing::env_of({{"HOME", h.home.string()}});
    // As the join's gate scans, and as the mods folders answer scans (the configured launcher
    // and the player's answer, no configured folder).
    json launcher = json::object();
    // The second scan keeps the launcher but not the configured folder, which it gets as the
    // player's answer instead.
    if (cfg.contains("launcherPath")) launcher["launcherPath"] = cfg["launcherPath"];
    for (const auto& scan :
         {collect_user_folder_candidates(environment, cfg, lookup),
          collect_user_folder_candidates(environment, launcher, lookup, cfg.value("offlineModsPath", ""))}) {
      EXPECT_EQ(scan.selected, c.proton_selected ? p.proton : p.native);
      EXPECT_EQ(scan.message, "");
    }
  }
}

// The player's launcher in a Wine prefix whose game has not run there yet, so that it has no
// user folder (a Lutris or Bottles prefix set up before the game's first start, a Proton prefix
// whose BeamNG folder was removed), beside the native game that left a log: that prefix's game is
// the player's. No other installation's folder stands in for it; the player is told to open
// that game first. The player's answer still comes first, and where nothing names the player's
// launcher the native log decides.
TEST(SteamPlay, ALauncherInAPrefixWhoseGameHasNotRunTakesNoOtherFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  struct Prefix {
    fs::path prefix, launcher;  // the launcher's file, as BeamMP's installer puts it
    std::string windows_launcher, label;
  };
  struct Layout {
    const char* what;
    std::function<Prefix(SteamPlayHome&)> arrange;
  };
  // Puts a launcher into a prefix and returns the path of the file. The drive link is made when it
  // is missing, as in the Lutris layout; ProtonLibrary has already made one, and creating it again
  // would throw.
  const auto launcher_in = [](const fs::path& prefix, const std::string& user) {
    if (!fs::exists(prefix / "dosdevices/c:")) {
      mkdirs(prefix / "dosdevices");
      fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    }
    return put(prefix / "drive_c/users" / user / "AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe", "MZ");
  };
  const std::vector<Layout> layouts = {
      {"a Proton prefix whose BeamNG folder was removed",
       [&](SteamPlayHome& h) {
         // current() is not called, so the prefix has a Wine user but no folder of the game.
         ProtonLibrary steam(h.local / "Steam");
         return Prefix{steam.prefix, launcher_in(steam.prefix, "steamuser"),
                       "C:\\users\\steamuser\\AppData\\Roaming\\BeamMP-Launcher\\BeamMP-Launcher.exe",
                       "Steam Play（Proton：" + steam.library.string() + "）"};
       }},
      {"a Proton prefix whose BeamNG folder holds only the launcher's ini",
       [&](SteamPlayHome& h) {
         ProtonLibrary steam(h.local / "Steam");
         // Creates the BeamNG folder with nothing but the ini in it. An ini shows that the
         // launcher ran, not that the game did, so the result must be the same as without the
         // folder.
         steam.ini("version=0.36.4.0\n");
         return Prefix{steam.prefix, launcher_in(steam.prefix, "steamuser"),
                       "C:\\users\\steamuser\\AppData\\Roaming\\BeamMP-Launcher\\BeamMP-Launcher.exe",
                       "Steam Play（Proton：" + steam.library.string() + "）"};
       }},
      {"a Lutris prefix made before the game's first start",
       [&](SteamPlayHome& h) {
         const fs::path prefix = mkdirs(h.home / "Games/beamng-drive");
         // The profile stops at AppData/Local: the prefix is known through the game file below,
         // but the game has left nothing in it.
         mkdirs(prefix / "drive_c/users/player/AppData/Local");
         put(h.home / ".config/lutris/games/beamng-drive-1700000000.yml",
             "game:\n  exe: drive_c/BeamNG/BeamNG.drive.exe\n  prefix: " + prefix.string() + "\nsystem: {}\n");
         return Prefix{prefix, launcher_in(prefix, "player"),
                       "C:\\users\\player\\AppData\\Roaming\\BeamMP-Launcher\\BeamMP-Launcher.exe",
                       "Lutris（Wine：" + prefix.string() + "）"};
       }},
  };
  enum Expect { kOpenFirst, kNative };
  struct Case {
    const char* what;
    std::function<json(const Prefix&, const fs::path& native)> config;
    std::function<std::vector<std::string>(const Prefix&, const fs::path& linux_launcher)> running;
    Expect expect;
  };
  const auto no_config = [](const Prefix&, const fs::path&) { return json::object(); };
  const auto none_running = [](const Prefix&, const fs::path&) { return std::vector<std::string>{}; };
  const auto prefix_launcher_runs = [](const Prefix& p, const fs::path&) {
    return std::vector<std::string>{p.windows_launcher};
  };
  // A native game with a folder, an ini and a log stands beside the prefix in each case. It is
  // selected when the player names it or when no launcher points to the prefix; otherwise its good
  // evidence must not be used for the other game.
  const std::vector<Case> cases = {
      {"its launcher runs, a native log beside it", no_config, prefix_launcher_runs, kOpenFirst},
      {"its launcher is configured, a native log beside it",
       [](const Prefix& p, const fs::path&) {
         return json{{"launcherPath", p.launcher.string()}};
       },
       none_running, kOpenFirst},
      {"its launcher runs, and the player answered the native folder",
       [](const Prefix&, const fs::path& native) {
         return json{{"offlineModsPath", (native / "mods").string()}};
       },
       prefix_launcher_runs, kNative},
      {"its launcher runs, and a configured folder names no trusted one",
       [](const Prefix& p, const fs::path&) {
         return json{{"offlineModsPath", (p.prefix / "gone/mods").string()}};
       },
       prefix_launcher_runs, kOpenFirst},
      {"the Linux launcher runs: nothing names the prefix, the native log decides", no_config,
       [](const Prefix&, const fs::path& linux_launcher) { return std::vector<std::string>{linux_launcher.string()}; },
       kNative},
      {"no launcher runs or is configured", no_config, none_running, kNative},
  };
  // Three layouts with six cases give 18 runs, each on a new home folder, so nothing made for one
  // run can be evidence in the next.
  for (const auto& layout : layouts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(layout.what) + ": " + c.what);
      SteamPlayHome h;
      // Made before the layout is arranged, so the native installation is complete whatever the
      // prefix contains.
      const fs::path native = fs::canonical(mkdirs(h.default_current));
      put(h.local / "BeamNG/BeamNG.drive.ini", "version=0.37.6\n");
      put(native / "beamng.log", "the native game\n");
      const fs::path linux_launcher = put(h.root / "BeamMP/BeamMP-Launcher",
                                          "\x7f"
                                          "ELF");
      const Prefix p = layout.arrange(h);
      GameEnvironment environment{h.local, {}, h.home / "Documents", false};
      environment.launchers = c.running(p, linux_launcher);
      const json cfg = c.config(p, native);
      const auto lookup = testing::env_of({{"HOME", h.home.string()}});
      // As the join's gate scans, and as the mods folders answer scans.
      json launcher = json::object();
      if (cfg.contains("launcherPath")) launcher["launcherPath"] = cfg["launcherPath"];
      for (const auto& scan :
           {collect_user_folder_candidates(environment, cfg, lookup),
            collect_user_folder_candidates(environment, launcher, lookup, cfg.value("offlineModsPath", ""))}) {
        // The result is an instruction and not a question: the flag is set, the message names the
        // installation to open, and the choices stay empty so that the native folder is not
        // offered as a way out.
        if (c.expect == kOpenFirst) {
          EXPECT_EQ(scan.selected, std::nullopt);
          EXPECT_TRUE(scan.open_game_first);
          EXPECT_EQ(scan.message, "BeamMP 启动器所在的" + p.label +
                                      "中还没有运行过游戏，尚无游戏用户目录；请先通过该启动器打开一次游戏，"
                                      "游戏运行后再继续。");
          EXPECT_TRUE(scan.choices.empty());
        } else {
          EXPECT_EQ(scan.selected, native);
          EXPECT_FALSE(scan.open_game_first);
        }
      }
    }
  }
}

// The player's answer which installation they use takes no part where no installations
// compete: a single installation's folder stays the one in use, whatever the answer names.
TEST_F(UserFolders, TheInstallationAnswerOnlyDecidesBetweenInstallations) {
  mkdirs(default_current);
  const fs::path elsewhere = mkdirs(root / "elsewhere");
  // The first path lies in an existing folder, the second in a missing one. Neither may add a
  // candidate or change the selection, and the missing one must not bring up the message that a
  // missing configured folder gets in SelectionMessages.
  for (const fs::path& answered : {elsewhere / "mods", root / "gone/mods"}) {
    SCOPED_TRACE(answered);
    const auto scan = collect_user_folder_candidates(environment(), json::object(), lookup(), answered.string());
    EXPECT_EQ(scan.selected, fs::canonical(default_current));
    EXPECT_EQ(scan.message, "");
    EXPECT_EQ(scan.candidates, (std::vector{cand(default_current, k2, true)}));
  }
}

// The places players keep games outside /home, laid out for real in a mount namespace of the
// test's own: a Steam Deck card under /run/media, a Silverblue or Bazzite home under /var/home
// (where ~ resolves there), drives under /media, /mnt and /var/mnt. They are user folders;
// /run and /var themselves and their system parts are not.
TEST(SystemFolders, UserPlacesUnderRunAndVarAreNotSystemFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it mounts /run, /var, /media and /mnt inside a mount namespace of its own";
#else
  const std::string refused = "不能将系统目录或用户主目录作为游戏用户目录";
  const fs::path home = "/var/home/player";
  const fs::path card = "/run/media/deck/SD Card";
  // Mods folders with the expected answer, either "accepted" or the refusal. The pairs mark the
  // border: a folder deeper below a home or a mounted drive is accepted, while a mods folder
  // directly in the home, in /var, in /run or in /run/media is refused.
  const std::vector<std::pair<fs::path, std::string> > validated = {
      {home / "Games/BeamNG/mods", "accepted"},
      {card / "BeamNG/mods", "accepted"},
      {"/media/usb/BeamNG/mods", "accepted"},
      {"/mnt/games/BeamNG/mods", "accepted"},
      {"/var/mnt/games/BeamNG/mods", "accepted"},
      {home / "mods", refused},
      {"/var/mods", refused},
      {"/run/mods", refused},
      {"/run/media/mods", refused},
      {"/var/lib/BeamNG/mods", refused},
      {"/run/user/1000/BeamNG/mods", refused},
  };
  // The body hands its findings out as JSON text, and the checks are made on that text after the
  // private mounts have been left.
  auto answer = testing::with_private_mounts([&] {
    // Empty file systems cover the machine's own folders, so what is created below does not reach
    // the host. If a mount fails, the "{}" returned here fails the later assertion, unlike a
    // missing namespace, which skips the test.
    for (const char* folder : {"/run", "/var", "/media", "/mnt"})
      if (!testing::mount_tmpfs(folder)) return std::string("{}");
    json seen = json::object();
    for (const auto& [mods, _] : validated) {
      // Creates the user folder but not the mods folder in it; validation has to do without the
      // latter.
      mkdirs(mods.parent_path());
      auto r = validate_game_user_folder(mods, testing::env_of({{"HOME", home.string()}}));
      // "accepted" requires that the same path comes back. A different path is recorded instead,
      // so a failure shows what was returned.
      seen["validated"][mods.string()] = r ? (*r == mods ? "accepted" : r->string()) : r.error();
    }
    // The card holds a Steam library that the home's Steam lists; the home the native game.
    const fs::path local = home / ".local/share";
    mkdirs(local / "BeamNG/BeamNG.drive/current");
    ProtonLibrary deck(card);
    // Called for its effect: it creates the folder that makes the card's library a candidate.
    deck.current();
    put(local / "Steam/steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + card.string() + "\"\n\t}\n}\n");
    const auto scan = collect_user_folder_candidates(GameEnvironment{local, {}, home / "Documents", false},
                                                     json::object(), testing::env_of({{"HOME", home.string()}}));
    for (const auto& c : scan.candidates) seen["candidates"].push_back({c.path.string(), c.label, c.trusted});
    return seen.dump();
  });
  if (!answer) GTEST_SKIP() << "no mount namespace can be made here (neither root nor user namespaces)";
  const json seen = json::parse(*answer);
  ASSERT_TRUE(seen.contains("validated")) << "the mounts were not made: " << *answer;
  for (const auto& [mods, expected] : validated) EXPECT_EQ(seen["validated"][mods.string()], expected) << mods;
  // Order matters here as well: the native folder first, then the card's. Both are trusted and
  // carry the long labels, since there are two installations.
  EXPECT_EQ(seen["candidates"],
            json::parse(
                R"([["/var/home/player/.local/share/BeamNG/BeamNG.drive/current", "本机（Linux）默认current目录", true],
                           ["/run/media/deck/SD Card/steamapps/compatdata/284160/pfx/drive_c/users/steamuser/AppData/Local/BeamNG/BeamNG.drive/current",
                            "Steam Play（Proton：/run/media/deck/SD Card）默认current目录", true]])"));
#endif
}

TEST_F(UserFolders, SelectionMessages) {
  const fs::path u = mkdirs(root / "user");
  mkdirs(default_current);
  const std::uint64_t now = unix_time_s();
  // Started 100 seconds ago, so a heartbeat that began 90 seconds ago falls within this run of the
  // game.
  const GameProcess game{root / "Bin64/BeamNG.drive.x64.exe", now - 100, 4242};
  // Evidence that `game` uses a folder: the helper's fresh heartbeat there.
  auto beat_in = [&](const fs::path& folder) {
    // Makes a 32-character id that ends in the last digit of the path's length. The two folders
    // used here differ by 41 characters, 46 against 5 after the root, so their ids differ as well.
    const std::string id = std::string(31, '0') + std::to_string(folder.string().size() % 10);
    put(folder / "settings" / kOwnerMarkerName, std::string(kOwnerMarkerBytes));
    // The identity and the heartbeat carry the same id, which ties the heartbeat to the helper
    // installed in this folder.
    put(folder / "settings" / kIdentityName, json{{"id", id}, {"schema", 1}}.dump());
    put(folder / "settings" / kHeartbeatName,
        json{{"schema", 1}, {"id", id}, {"at", now}, {"startedAt", now - 90}}.dump());
  };
  auto selection = [&](const UserFolderScan& s) { return std::make_tuple(s.selected, s.message, s.game_running); };
  using Sel = std::tuple<std::optional<fs::path>, std::string, bool>;

  // From here on the launcher names u, which makes u the trusted folder and takes the trust from
  // the default one. The results below depend on that.
  ini("userFolder=" + u.string() + "\n");
  EXPECT_EQ(selection(collect()), (Sel{fs::canonical(u), "", false}));
  EXPECT_EQ(selection(collect(json{{"offlineModsPath", (u / "mods").string()}})), (Sel{fs::canonical(u), "", false}));
  // The chosen folder exists but is not the trusted one. The scan then selects neither of the two,
  // so that no component is installed on a guess.
  EXPECT_EQ(selection(collect(json{{"offlineModsPath", (default_current / "mods").string()}})),
            (Sel{std::nullopt, "手动选择的线下目录与启动器/current目录不一致，需要验证后再安装辅助组件。", false}));
  EXPECT_EQ(selection(collect(json{{"offlineModsPath", (root / "gone/mods").string()}})),
            (Sel{std::nullopt, "手动设置的线下模组目录已失效，请重新选择。", false}));

  GameEnvironment failed = environment();
  // The third value of the result is true although no game is listed: when the processes cannot be
  // checked, the scan assumes that one may be running.
  failed.process_scan_failed = true;
  EXPECT_EQ(selection(collect_user_folder_candidates(failed, json::object(), lookup())),
            (Sel{std::nullopt, "无法核对游戏进程，请使用相同权限运行下载站，或关闭游戏后再验证目录。", true}));
  // With two games even a good heartbeat could not be assigned to one of them, so the number of
  // processes alone rules out a selection.
  EXPECT_EQ(selection(collect(json::object(), {game, GameProcess{game.image_path, now, 4343}})),
            (Sel{std::nullopt, "检测到多个BeamNG游戏实例，无法将目录与目标游戏唯一对应；请只保留一个实例。", true}));
  const Sel no_evidence{
      std::nullopt, "未取得本次游戏实际用户目录的唯一证据；请关闭游戏后验证目录，或在启动器打开用户文件夹进行核对。",
      true};
  // u is still trusted, yet it is not selected: while a game runs, the evidence must come from
  // that run.
  EXPECT_EQ(selection(collect(json::object(), {game})), no_evidence);
  beat_in(default_current);  // trust plays no part while the game runs
  EXPECT_EQ(selection(collect(json::object(), {game})), (Sel{fs::canonical(default_current), "", true}));
  // Now both folders have a fresh heartbeat. The evidence is no longer unique, and the scan falls
  // back to the same answer as with none.
  beat_in(u);
  EXPECT_EQ(selection(collect(json::object(), {game})), no_evidence);
}

// Repeats the heartbeat case with a real process, so that the path and start time come from
// process detection and not from the test.
TEST_F(UserFolders, RunningFakeGameWithAFreshHeartbeatSelectsItsFolder) {
  QEL_SKIP_WITHOUT_FAKES();
  const fs::path u = mkdirs(root / "user");
  mkdirs(default_current);
  ini("userFolder=" + u.string() + "\n");
  // Returns after the child has printed its ready line, so the process is running when the
  // detection below looks for it.
  auto fake = testing::FakeProgram::start("game", root / "game/Bin64", "BeamNG.drive.x64.exe");
  ASSERT_TRUE(fake);
  // The detection gets its processes from the walker passed in, and the size check below relies on
  // it to report the one fake game.
  auto env = detect_game_environment(lookup(), testing::walk_own_children);
  ASSERT_TRUE(env);
  ASSERT_EQ(env->processes.size(), 1u);
  const std::string id(32, 'a');
  put(default_current / "settings" / kOwnerMarkerName, std::string(kOwnerMarkerBytes));
  put(default_current / "settings" / kIdentityName, json{{"id", id}, {"schema", 1}}.dump());
  // Takes the start time detected for the process, so the heartbeat cannot appear to come from an
  // earlier run.
  put(default_current / "settings" / kHeartbeatName,
      json{{"schema", 1}, {"id", id}, {"at", unix_time_s()}, {"startedAt", env->processes[0].started}}.dump());
  auto scan = collect_user_folder_candidates(*env, json::object(), lookup());
  // The ini names u, but the heartbeat lies in the default folder, and that one wins while the
  // game runs.
  EXPECT_EQ(scan.selected, fs::canonical(default_current));
  EXPECT_TRUE(scan.game_running);
  EXPECT_EQ(scan.message, "");
}

TEST_F(UserFolders, ValidateModsFolder) {
  mkdirs(home / "Games/BeamNG/mods");
  put(root / "plain-file");
  // Each row has either a result or a sentence. A success returns the path without its trailing
  // separator. A wrong last name and a relative path get the same request to pick the mods folder,
  // while a missing parent, a parent that is a file and a protected parent have sentences of their
  // own.
  const struct {
    fs::path mods;
    std::optional<fs::path> result;  // else the sentence
    const char* sentence;
  } cases[] = {
      {home / "Games/BeamNG/mods", home / "Games/BeamNG/mods", nullptr},
      {home / "Games/BeamNG/mods/", home / "Games/BeamNG/mods", nullptr},
#ifdef _WIN32
      // Windows names one folder in any letter case: Mods is the folder the game reads.
      {home / "Games/BeamNG/Mods", home / "Games/BeamNG/mods", nullptr},
      {home / "Games/BeamNG/MODS/", home / "Games/BeamNG/mods", nullptr},
#else
      // Names are case-sensitive here: Mods is another folder than the one the game reads.
      {home / "Games/BeamNG/Mods", std::nullopt, "请选择游戏用户目录中的 mods 文件夹"},
      {home / "Games/BeamNG/MODS/", std::nullopt, "请选择游戏用户目录中的 mods 文件夹"},
#endif
      {home / "Games/BeamNG", std::nullopt, "请选择游戏用户目录中的 mods 文件夹"},
      {"Games/BeamNG/mods", std::nullopt, "请选择游戏用户目录中的 mods 文件夹"},
      {home / "Games/gone/mods", std::nullopt, "游戏用户目录已失效，请在设置中重新选择"},
      {root / "plain-file/mods", std::nullopt, "游戏用户目录无效"},
#ifdef _WIN32
      // The profile folders here are the system's known folders, which no variable moves.
      {"C:/mods", std::nullopt, "游戏用户目录无效"},
#else
      {"/mods", std::nullopt, "游戏用户目录无效"},
      {home / "mods", std::nullopt, "不能将系统目录或用户主目录作为游戏用户目录"},
      {home / ".local/share/mods", std::nullopt, "不能将系统目录或用户主目录作为游戏用户目录"},
#endif
      {home / ".config/mods", std::nullopt, "游戏用户目录已失效，请在设置中重新选择"},  // not made here
      {root / "Windows/mods", std::nullopt, "不能将系统目录或用户主目录作为游戏用户目录"},
      {mkdirs(root / "Program Files/BeamNG") / "mods", std::nullopt, "不能将系统目录或用户主目录作为游戏用户目录"},
#ifndef _WIN32
      {"/usr/share/mods", std::nullopt, "不能将系统目录或用户主目录作为游戏用户目录"},
#endif
  };
  for (const auto& c : cases) {
    auto r = validate_game_user_folder(c.mods, lookup());
    if (c.result) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r) << c.mods << " " << r.error();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r) << c.mods;
      EXPECT_EQ(r.error(), c.sentence) << c.mods;
    }
  }
}

}  // namespace
}  // namespace qel::game_directory
