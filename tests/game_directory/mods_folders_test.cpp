#include "game_directory/mods_folders.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>

#include "core/file_helpers.hpp"
#include "game_directory/evidence.hpp"
#include "game_directory/game_folder_support.hpp"
#include "platform/links_support.hpp"
#include "game_directory/ledger_lock.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/probe_removal.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/host.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::mkdirs;
using testing::put;

struct Profile {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path home = mkdirs(base / "home");
  fs::path data = base / "data";
  fs::path local = home / ".local/share";
  fs::path documents = home / "Documents";
  std::optional<CurrentModsFolder> current;
  UserFolderScan scan;
  json config = json::object();

  ModsFoldersEnv env() {
    ModsFoldersEnv e;
    e.data_dir = data;
    e.env = testing::env_of({{"HOME", home.string()}, {"LOCALAPPDATA", local.string()}});
    e.known_folders = KnownFolders{local, documents};
    e.detect = [this] { return DetectedFolders{current, scan}; };
    e.config = [this] { return config; };
    return e;
  }
  // What the detection finds in this profile, nothing running and nothing configured.
  void detect() {
    scan = collect_user_folder_candidates(GameEnvironment{local, {}, documents, false}, json::object(), env().env);
    current.reset();
    for (const auto& c : scan.candidates)
      if (scan.selected && c.path == *scan.selected && !current) current = CurrentModsFolder{c.path / "mods", c.label};
  }
  json answer() { return find_mods_folders(env()); }

  // A placed probe recorded as the client records it, owned by `pid` started at `started`.
  Probe place(std::uint32_t pid, std::uint64_t started, std::uint64_t created) {
    Probe p;
    p.token = std::string(31, 'f') + "2";
    p.root = mkdirs(base / "user").string();
    p.created = created;
    p.deadline = created + kProbeLifetimeS;
    const std::string text = probe_script_text(p.deadline, p.token);
    p.hash = sha256_hex(text);
    p.owner_pid = pid;
    p.owner_started = started;
    p.owner_uid = "10001";
    put(probe_script_path(p), text);
    std::error_code open_ec;
    platform::FileHandle f = platform::open_for_reading(probe_script_path(p), open_ec);
    p.file_id = probe_file_id(f).value();
    Ledger l = fresh_ledger(created);
    l.attempted = {p.root};
    l.probe = p;
    EXPECT_TRUE(write_probe_ledger(data, l));
    return p;
  }
};

// A folder's mods path as the answer lists it: under the folder's own path, links resolved.
std::string listed_as(const fs::path& folder) { return (canonical_path(folder).value() / "mods").string(); }

std::uint64_t own_start() {
  return owner_process_state(static_cast<std::uint32_t>(platform::current_pid())).value().started;
}

std::uint32_t ended_pid() {
#ifdef _WIN32
  // This test program, asked to run no test, started and ended again.
  auto child = platform::StartedChild::start({{platform::own_executable_path()->string(), "--gtest_filter=-*"}});
  EXPECT_TRUE(child) << child.error();
  if (!child) return 0;
  const int pid = child->pid();
  child->kill_and_reap();
  return static_cast<std::uint32_t>(pid);
#else
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
#endif
}

TEST(ModsFolders, NothingInstalled) {
  Profile p;
  EXPECT_EQ(p.answer(), (json{{"offline", ""},
                              {"offlineExists", false},
                              {"offlineCandidates", json::array()},
                              {"offlineSource", ""},
                              {"online", ""},
                              {"onlineExists", false},
                              {"beamngVersion", ""},
                              {"installationOf", json::object()},
                              {"installationChoices", json::array()}}));
  // No record: the sweep makes neither the record nor its lock.
  EXPECT_FALSE(fs::exists(p.data));
}

TEST(ModsFolders, Candidates) {
  Profile p;
  const fs::path known = p.local / "BeamNG/BeamNG.drive";
  mkdirs(known / "current/mods");
  mkdirs(known / "0.31/settings");  // settings alone: its mods path still counts
  mkdirs(known / "empty");
  mkdirs(p.documents / "BeamNG.drive/settings");
  // The folder in use, given in another form than the listing's: one folder, listed once.
  mkdirs(p.base / "via");
  qel::testing::PlantedLinks links;
  QEL_PLANT_LINK(links, known / "current", p.base / "via/current");
  p.current = CurrentModsFolder{p.base / "via/current/mods", "默认current目录"};

  const json a = p.answer();
  EXPECT_EQ(a["offline"], (p.base / "via/current/mods").string());
  EXPECT_EQ(a["offlineSource"], "默认current目录");
  EXPECT_EQ(a["offlineExists"], true);
  std::set<std::string> listed;
  for (const auto& t : a["offlineCandidates"]) listed.insert(t.get<std::string>());
  EXPECT_EQ(a["offlineCandidates"][0], a["offline"]);
  EXPECT_EQ(listed, (std::set<std::string>{(p.base / "via/current/mods").string(), listed_as(known / "0.31"),
                                           listed_as(p.documents / "BeamNG.drive")}));
  EXPECT_EQ(a["offlineCandidates"].back(), listed_as(p.documents / "BeamNG.drive"));

  // A missing mods folder of the folder in use.
  p.current = CurrentModsFolder{p.base / "gone/mods", "本次游戏运行证据"};
  EXPECT_EQ(p.answer()["offlineExists"], false);
}

TEST(ModsFolders, OnlyTheFirst64EntriesOfAKnownFolder) {
  Profile p;
  const fs::path known = p.local / "BeamNG/BeamNG.drive";
  for (int i = 0; i < 70; ++i) mkdirs(known / ("u" + std::to_string(i)) / "settings");
  std::vector<std::string> listed_first;
  for (const auto& e : fs::directory_iterator(known)) listed_first.push_back(listed_as(e.path()));
  listed_first.resize(64);
  const json answer = p.answer();
  std::vector<std::string> got;
  for (const auto& t : answer["offlineCandidates"]) got.push_back(t.get<std::string>());
  EXPECT_EQ(got, listed_first);
}

TEST(ModsFolders, StaleProbeSweep) {
  const std::uint64_t now = unix_time_s();
  struct Case {
    const char* what;
    std::function<Probe(Profile&)> arrange;
    bool removed;
  } cases[] = {
      {"owner runs: kept, record rewritten",
       [now](Profile& p) { return p.place(static_cast<std::uint32_t>(platform::current_pid()), own_start(), now); },
       false},
      {"expired",
       [now](Profile& p) {
         return p.place(static_cast<std::uint32_t>(platform::current_pid()), own_start(), now - 1300);
       },
       true},
      {"owner ended", [now](Profile& p) { return p.place(ended_pid(), 1, now); }, true},
      {"owner id reused by another process",
       [now](Profile& p) { return p.place(static_cast<std::uint32_t>(platform::current_pid()), own_start() - 1, now); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p;
    const Probe probe = c.arrange(p);
    std::error_code ec;
    const platform::FileStatus before = platform::status_of_path(p.data / kLedgerFileName, ec);
    const std::string bytes = testing::read_file(p.data / kLedgerFileName);
    p.answer();
    EXPECT_EQ(fs::exists(probe_script_path(probe)), !c.removed);
    auto l = read_probe_ledger(p.data);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->probe.has_value(), !c.removed);
    EXPECT_EQ(l->attempted.size(), 1u);
    const platform::FileStatus after = platform::status_of_path(p.data / kLedgerFileName, ec);
    EXPECT_NE(after.inode, before.inode);  // saved again, also when unchanged
    if (!c.removed) {
      EXPECT_EQ(testing::read_file(p.data / kLedgerFileName), bytes);
    }
  }
}

TEST(ModsFolders, TheSweepNeverWaitsAndNeverStopsTheAnswer) {
  Profile p;
  const Probe probe = p.place(ended_pid(), 1, unix_time_s() - 5000);
  mkdirs(p.local / "BeamNG/BeamNG.drive/current/mods");
  {
    auto held = LedgerLock::acquire(p.data);
    ASSERT_TRUE(held);
    EXPECT_EQ(p.answer()["offlineCandidates"].size(), 1u);
    EXPECT_TRUE(fs::exists(probe_script_path(probe)));
  }
  // A damaged record: left as it is, the answer given.
  put(p.data / kLedgerFileName, "{");
  EXPECT_EQ(p.answer()["offlineCandidates"].size(), 1u);
  EXPECT_EQ(testing::read_file(p.data / kLedgerFileName), "{");
  EXPECT_TRUE(fs::exists(probe_script_path(probe)));
}

TEST(ModsFolders, GameVersion) {
  struct Case {
    std::string ini;
    std::string version;
  } cases[] = {
      {"version = 0.32.4\n", "0.32.4"},
      {"version0.31.2\n", "0.31.2"},
      {"version=\"0.30\"\n", "\"0.30\""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF  version==  0.29 \r\nversion=0.1\n", "0.29"},
      {"Version=1\nversion=\nversion = 2\n", "2"},
      {"userFolder=/x\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ini_version(c.ini), c.version) << c.ini;

  Profile p;
  put(p.local / "BeamNG/BeamNG.drive.ini", "installPath=/games\nversion = 0.32.4\n");
  EXPECT_EQ(p.answer()["beamngVersion"], "0.32.4");
  if (platform::kOnWindows) {
    // Windows takes the folder from the LOCALAPPDATA variable, never from the known folder.
    ModsFoldersEnv without = p.env();
    without.env = testing::env_of({{"HOME", p.home.string()}});
    EXPECT_EQ(find_mods_folders(without)["beamngVersion"], "");
  }
  put(p.local / "BeamNG/BeamNG.drive.ini", "version = \xff\n");
  EXPECT_EQ(p.answer()["beamngVersion"], "");
}

// A player who runs only the Windows game under Steam Play: its folders in the game's Proton
// prefix are listed and its launcher's ini gives the version.
TEST(ModsFolders, AProtonOnlyPlayerGetsTheGamesFoldersAndVersion) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  Profile p;
  const fs::path user = p.local / "Steam/steamapps/compatdata/284160/pfx/drive_c/users/steamuser";
  put(user / "AppData/Local/BeamNG/BeamNG.drive.ini", "version = 0.33.1\n");
  mkdirs(user / "AppData/Local/BeamNG/BeamNG.drive/current/mods");
  mkdirs(user / "Documents/BeamNG.drive/0.30/settings");
  const json answer = p.answer();
  EXPECT_EQ(answer["beamngVersion"], "0.33.1");
  EXPECT_EQ(answer["offlineCandidates"],
            json::array({(user / "AppData/Local/BeamNG/BeamNG.drive/current/mods").string(),
                         (user / "Documents/BeamNG.drive/0.30/mods").string()}));
  // The native game's ini comes first.
  put(p.local / "BeamNG/BeamNG.drive.ini", "version = 0.34\n");
  EXPECT_EQ(p.answer()["beamngVersion"], "0.34");
}

// The native game and the Windows game under Proton side by side: the version is that of the
// installation the folder in use belongs to, every path is labelled with its installation, and
// each installation's folder is offered for the player's choice.
TEST(ModsFolders, SeveralInstallationsEachPathLabelledAndTheVersionOfTheFolderInUse) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  Profile p;
  const fs::path library = p.local / "Steam";
  const fs::path user = library / "steamapps/compatdata/284160/pfx/drive_c/users/steamuser";
  const fs::path proton = mkdirs(user / "AppData/Local/BeamNG/BeamNG.drive/current");
  const fs::path native = mkdirs(p.local / "BeamNG/BeamNG.drive/current");
  put(user / "AppData/Local/BeamNG/BeamNG.drive.ini", "version = 0.33.1\n");
  put(p.local / "BeamNG/BeamNG.drive.ini", "version = 0.30\n");
  const std::string native_label = "本机（Linux）";
  const std::string proton_label = "Steam Play（Proton：" + library.string() + "）";
  const json choices = json::array({{{"installation", native_label}, {"path", (native / "mods").string()}},
                                    {{"installation", proton_label}, {"path", (proton / "mods").string()}}});
  p.config = {{"dlPath", (p.base / "BeamMP/Resources").string()},
              {"launcherPath", (user / "AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe").string()},
              {"launcherWorkingDir", ""}};

  // Nothing decides between them: no folder in use, the first version found, both offered.
  p.detect();
  json a = p.answer();
  EXPECT_EQ(a["offline"], "");
  EXPECT_EQ(a["beamngVersion"], "0.30");
  EXPECT_EQ(a["installationChoices"], choices);
  EXPECT_EQ(a["installationOf"],
            (json{{(native / "mods").string(), native_label},
                  {(proton / "mods").string(), proton_label},
                  {(p.base / "BeamMP/Resources").string(), native_label},
                  {(user / "AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe").string(), proton_label}}));

  // The Proton game was played last: its folder, labelled with its place, and its version.
  put(proton / "beamng.log", "log\n");
  p.detect();
  a = p.answer();
  EXPECT_EQ(a["offline"], (proton / "mods").string());
  EXPECT_EQ(a["offlineSource"], proton_label + "默认current目录");
  EXPECT_EQ(a["beamngVersion"], "0.33.1");
  EXPECT_EQ(a["installationChoices"], choices);

  // The native folder in use takes the native version, also when the native ini names none.
  fs::remove(proton / "beamng.log");
  put(native / "beamng.log", "log\n");
  put(p.local / "BeamNG/BeamNG.drive.ini", "installPath=/games\n");
  p.detect();
  a = p.answer();
  EXPECT_EQ(a["offline"], (native / "mods").string());
  EXPECT_EQ(a["beamngVersion"], "");
}

// BeamMP's Proton route links ~/.local/share/BeamNG into the game's prefix: the one folder is
// listed once, under the place where it lives, and labelled as the Proton game's.
TEST(ModsFolders, TheNativeFolderLinkedIntoTheProtonPrefixIsOneFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  Profile p;
  const fs::path local = p.local / "Steam/steamapps/compatdata/284160/pfx/drive_c/users/steamuser/AppData/Local";
  const fs::path proton = mkdirs(local / "BeamNG/BeamNG.drive/current/mods").parent_path();
  put(local / "BeamNG/BeamNG.drive.ini", "version = 0.33.1\n");
  mkdirs(p.local);
  fs::create_directory_symlink(local / "BeamNG", p.local / "BeamNG");
  p.detect();
  const json a = p.answer();
  EXPECT_EQ(a["offline"], (proton / "mods").string());
  EXPECT_EQ(a["offlineSource"], "Steam Play（Proton）默认current目录");
  EXPECT_EQ(a["offlineCandidates"], json::array({(proton / "mods").string()}));
  EXPECT_EQ(a["beamngVersion"], "0.33.1");
  EXPECT_EQ(a["installationOf"], (json{{(proton / "mods").string(), "Steam Play（Proton）"}}));
  EXPECT_EQ(a["installationChoices"], json::array());
}

}  // namespace
}  // namespace qel::game_directory
