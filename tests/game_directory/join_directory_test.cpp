#include "game_directory/join_directory.hpp"

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "game_directory/candidates.hpp"
#include "game_directory/game_folder_support.hpp"
#include "game_directory/ledger.hpp"
#include "game_directory/probe_removal.hpp"
#include "platform/file_info.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::mkdirs;
using testing::put;

constexpr std::uint64_t kJoinNow = 1'700'000'000;

// A profile whose launcher names one user folder (trusted, so it is selected while the game
// is closed), a data folder for the record, and a process list the test chooses.
class JoinGate : public ::testing::Test {
 protected:
  JoinGate() {
    account->set_account("1001");
    mkdirs(root / "Windows");
    mkdirs(root / "Program Files");
    ini("userFolder=" + user.string() + "\n");
  }
  void ini(const std::string& text) const { put(local / "BeamNG/BeamNG.drive.ini", text); }
  JoinDirectoryEnv env() {
    JoinDirectoryEnv e;
    e.data_dir = data;
    e.account = account;
    e.lookup = testing::env_of({{"HOME", home.string()},
                                {"WINDIR", (root / "Windows").string()},
                                {"PROGRAMFILES", (root / "Program Files").string()}});
    e.known_folders = KnownFolders{local, home / "Documents"};
    e.walk = [this]() -> platform::ProcessWalk { return table; };
    e.now_s = [this] { return now; };
    e.run_proof = run_proof;
    return e;
  }
  Result<json> check(const json& config = json::object()) { return check_join_directory(env(), config); }
  std::string fingerprint(const json& config = json::object()) {
    auto e = env();
    const auto environment = detect_game_environment(*e.known_folders, e.walk);
    return collect_user_folder_candidates(*environment, config, e.lookup).fingerprint;
  }
  void game_running() {
    const fs::path exe = put(root / "game/BeamNG.drive.x64", "");
    table.rows.push_back(platform::ProcessRow{4242, 1, 100, "BeamNG.drive.x6", exe.string()});
  }
  // One game runs, started `started_ago` seconds ago; with `proving`, its log (written now,
  // naming its executable and the folder) proves that folder.
  void game_in(const std::optional<fs::path>& proving, std::int64_t started_ago = 100) {
    const fs::path exe = put(root / "game/BeamNG.drive.x64", "");
    table.boot_time_s = unix_time_s() - 1000;
    table.rows = {platform::ProcessRow{4242, 1, static_cast<std::uint64_t>((1000 - started_ago) * 100),
                                       "BeamNG.drive.x6", exe.string()}};
    if (proving)
      put(*proving / "beamng.log", "Executable: " + exe.string() + "\nUser Path: " + proving->string() + "\n");
  }
  // A probe placed in `in` and recorded for `uid`, its script on disk.
  Probe place_probe(const fs::path& in, const std::string& uid, std::uint64_t deadline, const std::string& print) {
    Probe p;
    p.token = std::string(31, 'b') + static_cast<char>('0' + probes++);
    p.root = in.string();
    p.deadline = deadline;
    p.created = deadline - kProbeLifetimeS;
    const std::string text = probe_script_text(p.deadline, p.token);
    p.hash = sha256_hex(text);
    p.owner_pid = 1;
    p.owner_uid = uid;
    p.fingerprint = print;
    put(probe_script_path(p), text);
    std::error_code open_ec;
    platform::FileHandle f = platform::open_for_reading(probe_script_path(p), open_ec);
    p.file_id = *probe_file_id(f);
    Ledger ledger = fresh_ledger(kJoinNow);
    ledger.probe = p;
    ledger.verified = verified;
    EXPECT_TRUE(write_probe_ledger(data, ledger));
    return p;
  }
  Ledger ledger() { return *read_probe_ledger(data); }

  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path home = mkdirs(root / "home");
  fs::path local = home / ".local/share";
  fs::path user = mkdirs(root / "Games" / "user");
  fs::path data = mkdirs(root / "data");
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  platform::ProcessTable table;
  std::uint64_t now = kJoinNow;
  std::optional<Verified> verified;
  int probes = 0;
  std::shared_ptr<KeptRunProof> run_proof = std::make_shared<KeptRunProof>();
};

TEST_F(JoinGate, SettledFolderAndTheOfflineFolderCheck) {
  const std::string mods = (user / "mods").string();
  mkdirs(root / "other");
  EXPECT_EQ(*check(), (json{{"directory", mods}, {"source", "启动器配置/current"}}));
  // Proven by a probe as well: a configured folder elsewhere no longer settles the launcher's
  // folder, the proof still names it, and the configured folder must agree with it.
  Ledger proven = fresh_ledger(kJoinNow);
  proven.verified = Verified{user.string(), fingerprint()};
  ASSERT_TRUE(write_probe_ledger(data, proven));
  struct Case {
    json offline;
    bool settles;
  } cases[] = {
      {nullptr, true}, {"", true}, {7, true}, {mods, true}, {mods + "/", true}, {(root / "other/mods").string(), false},
      {"mods", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offline.dump());
    json config = json::object();
    if (!c.offline.is_null()) config["offlineModsPath"] = c.offline;
    auto answer = check(config);
    ASSERT_TRUE(answer) << answer.error();
    if (c.settles) {
      EXPECT_EQ(*answer, (json{{"directory", mods}, {"source", "游戏探针已确认"}}));
    } else {
      EXPECT_EQ(*answer, (json{{"detectedDirectory", mods},
                               {"directorySelectionRequired", true},
                               {"message", kSelectionRequiredMessage}}));
    }
  }
}

TEST_F(JoinGate, VerificationRequiredAndTheProvenFolder) {
  // The launcher's folder and its current both name themselves in their logs: neither is
  // trusted, so nothing is settled without a probe.
  mkdirs(user / "current");
  put(user / "beamng.log", "User Path: " + user.string() + "\n");
  put(user / "current/beamng.log", "User Path: " + (user / "current").string() + "\n");
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["directoryVerificationRequired"], true);
  EXPECT_EQ((*answer)["candidate"], (user / "current" / "mods").string());
  EXPECT_EQ((*answer)["canProbe"], true);
  EXPECT_EQ((*answer)["maxAttempts"], 3);
  EXPECT_EQ((*answer)["probe"], nullptr);
  EXPECT_FALSE((*answer)["message"].get<std::string>().empty());

  // Proven for this installation: used while the game is closed.
  verified = Verified{user.string(), fingerprint()};
  Ledger l = fresh_ledger(kJoinNow);
  l.verified = verified;
  ASSERT_TRUE(write_probe_ledger(data, l));
  EXPECT_EQ(*check(), (json{{"directory", (user / "mods").string()}, {"source", "游戏探针已确认"}}));

  // A changed launcher path is another installation: the proof no longer counts.
  EXPECT_EQ((*check(json{{"launcherPath", "/x"}}))["directoryVerificationRequired"], true);

  // With the game running the proof is not enough, and no probe can be placed now.
  game_running();
  answer = check();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["directoryVerificationRequired"], true);
  EXPECT_EQ((*answer)["canProbe"], false);
}

// The native launcher's folder and the Proton game's, both launchers with an ini and no game
// log in either: the gate asks the player, offering each installation's folder, and takes the
// one the player chose.
TEST_F(JoinGate, TwoInstallationsWithoutEvidenceAskThePlayer) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  const fs::path library = local / "Steam";
  const fs::path proton = mkdirs(
      library / "steamapps/compatdata/284160/pfx/drive_c/users/steamuser/AppData/Local/BeamNG/BeamNG.drive/current");
  put(proton.parent_path().parent_path() / "BeamNG.drive.ini", "version=0.33\n");
  const std::string place = "Steam Play（Proton：" + library.string() + "）";
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["directoryVerificationRequired"], true);
  EXPECT_EQ((*answer)["installationChoices"],
            json::array({{{"directory", (user / "mods").string()}, {"installation", "本机（Linux）"}},
                         {{"directory", (proton / "mods").string()}, {"installation", place}}}));
  EXPECT_EQ((*answer)["message"],
            "检测到多套游戏安装（本机（Linux）、" + place +
                "）都有可用的用户目录，无法确认你在用哪一套；请在设置的「线下模组文件夹」中选择你在用的那一套。");
  EXPECT_EQ(*check(json{{"offlineModsPath", (proton / "mods").string()}}),
            (json{{"directory", (proton / "mods").string()}, {"source", "启动器配置/current"}}));
}

// A folder the running game proved stays proven through the "close the game" step it led the
// join to: once the game is closed, the gate settles on it, where without the proof it would
// take the launcher's folder, or with the folders of two installations competing (the native
// game and the Proton game, both played) ask the player. Only for that folder of that
// installation, for a bounded time after the step, and not once the player chose another folder.
TEST_F(JoinGate, TheRunningGamesProofIsKeptThroughTheCloseStep) {
  // The native game was played too, long ago.
  testing::set_mtime(put(user / "beamng.log", "User Path: " + user.string() + "\n"), 1'600'000'000);
  const json launchers{{"directory", (user / "mods").string()}, {"source", "启动器配置/current"}};
  struct Layout {
    const char* what;
    std::function<fs::path()> arrange;  // the folder the game proves
    bool asks;                          // the closed game's scan asks which installation, else takes `user`
  };
  std::vector<Layout> layouts = {
      {"the launcher's folder and the default one", [&] { return mkdirs(local / "BeamNG/BeamNG.drive/current"); },
       false},
  };
#ifndef _WIN32
  layouts.push_back({"the native game and the Proton game",
                     [&] {
                       const fs::path proton = mkdirs(local /
                                                      "Steam/steamapps/compatdata/284160/pfx/drive_c/users/steamuser/"
                                                      "AppData/Local/BeamNG/BeamNG.drive/current");
                       put(proton.parent_path().parent_path() / "BeamNG.drive.ini", "version=0.33\n");
                       return proton;
                     },
                     true});
#endif
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const fs::path folder = fs::canonical(layout.arrange());
    const json proven{{"directory", (folder / "mods").string()}, {"source", "本次游戏运行证据"}};
    const auto unproven = [&](const Result<json>& answer) {
      ASSERT_TRUE(answer) << answer.error();
      if (layout.asks) {
        EXPECT_EQ((*answer)["installationChoices"].size(), 2u) << answer->dump();
      } else {
        EXPECT_EQ(*answer, launchers);
      }
    };
    struct Case {
      const char* what;
      bool keep;                           // the join led the running game's proof to the close step
      std::function<Result<json>()> then;  // with the game closed
      bool proven;
    };
    const std::vector<Case> cases = {
        {"kept, the next click", true, [&] { return check(); }, true},
        {"kept, with the configured folder the proven one", true,
         [&] {
           return check(json{{"offlineModsPath", (folder / "mods/").string()}});
         },
         true},
        {"proven but never led to the close step", false, [&] { return check(); }, false},
        {"kept, the last second of its time", true,
         [&] {
           now = kJoinNow + kKeptRunProofS;
           return check();
         },
         true},
        {"kept, a second after its time", true,
         [&] {
           now = kJoinNow + kKeptRunProofS + 1;
           return check();
         },
         false},
        {"kept, the close step repeated later does not extend it", true,
         [&] {
           run_proof->keep(folder, kJoinNow + 300);
           now = kJoinNow + kKeptRunProofS + 1;
           return check();
         },
         false},
        {"kept, another launcher: another installation", true,
         [&] {
           return check(json{{"launcherPath", (root / "x").string()}});
         },
         false},
        {"kept, the player chose the launcher's folder: dropped for good", true,
         [&] {
           EXPECT_EQ(*check(json{{"offlineModsPath", (user / "mods").string()}}), launchers);
           return check();
         },
         false},
        {"kept, the folder gone for a click: dropped, also once it is back", true,
         [&] {
           fs::rename(folder, folder.parent_path() / "moved");
           EXPECT_EQ(*check(), launchers);
           fs::rename(folder.parent_path() / "moved", folder);
           return check();
         },
         false},
        {"kept, then the game runs without proving it, and is closed again", true,
         [&] {
           game_in(std::nullopt, -10);
           EXPECT_EQ((*check())["directoryVerificationRequired"], true);
           table.rows.clear();
           return check();
         },
         false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      run_proof->drop();
      now = kJoinNow;
      game_in(folder);
      ASSERT_EQ(*check(), proven);
      if (c.keep) run_proof->keep(folder, now);
      table.rows.clear();
      const auto answer = c.then();
      if (c.proven) {
        EXPECT_EQ(*answer, proven);
      } else {
        unproven(answer);
      }
    }
    fs::remove_all(folder);  // its fresh log would prove it for the next layout's game too
  }
}

// The player's launcher lives in a Lutris prefix whose game has not run yet, beside the native
// game that left a log and that a probe once proved: no native folder stands in for the prefix's
// game, the gate tells the player to open that game first. Once it runs, it proves its own folder,
// and that proof is kept through the close step; without it the launcher still names the prefix.
TEST_F(JoinGate, ALauncherInAPrefixWhoseGameHasNotRunTakesNoOtherFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Lutris runs the game in a Wine prefix of a Linux host";
#endif
  put(user / "beamng.log", "User Path: " + user.string() + "\n");
  const fs::path prefix = mkdirs(home / "Games/beamng-drive");
  mkdirs(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
  mkdirs(prefix / "drive_c/users/player/AppData/Local");
  put(home / ".config/lutris/games/beamng-drive-1700000000.yml",
      "game:\n  exe: drive_c/BeamNG/BeamNG.drive.exe\n  prefix: " + prefix.string() + "\nsystem: {}\n");
  const fs::path launcher =
      put(prefix / "drive_c/users/player/AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe", "MZ");
  const json config{{"launcherPath", launcher.string()}};
  Ledger proven = fresh_ledger(kJoinNow);
  proven.verified = Verified{user.string(), fingerprint(config)};
  ASSERT_TRUE(write_probe_ledger(data, proven));
  // Without the launcher's file in the prefix the probe's proof settles the native folder.
  fs::rename(launcher, launcher.parent_path() / "moved.exe");
  ASSERT_EQ(*check(config), (json{{"directory", (user / "mods").string()}, {"source", "游戏探针已确认"}}));
  fs::rename(launcher.parent_path() / "moved.exe", launcher);

  auto answer = check(config);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "BeamMP 启动器所在的Lutris（Wine：" + prefix.string() +
                "）中还没有运行过游戏，尚无游戏用户目录；请先通过该启动器打开一次游戏，游戏运行后再继续。");

  // The game's first start makes its folder, and its log names it.
  const fs::path folder = mkdirs(prefix / "drive_c/users/player/AppData/Local/BeamNG/BeamNG.drive/current");
  game_in(folder);
  const json proven_run{{"directory", (folder / "mods").string()}, {"source", "本次游戏运行证据"}};
  ASSERT_EQ(*check(config), proven_run);
  run_proof->keep(folder, now);
  table.rows.clear();
  EXPECT_EQ(*check(config), proven_run);
  run_proof->drop();
  EXPECT_EQ(*check(config), (json{{"directory", (folder / "mods").string()}, {"source", "启动器配置/current"}}));
}

TEST_F(JoinGate, NoCandidatesAtAll) {
  ini("userFolder=" + (root / "gone").string() + "\n");
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["candidate"], nullptr);
  EXPECT_EQ((*answer)["canProbe"], false);
  EXPECT_EQ((*answer)["directoryVerificationRequired"], true);
}

TEST_F(JoinGate, PendingProbes) {
  const std::string print = fingerprint();
  struct Case {
    const char* what;
    std::string uid;
    std::uint64_t deadline;
    std::string print;
    const char* outcome;  // "pending", "other", "removed"
  } cases[] = {
      {"the deadline second is still active", "1001", kJoinNow, print, "pending"},
      {"another account's active probe", "2002", kJoinNow + 60, print, "other"},
      {"one second after the deadline, any account", "2002", kJoinNow - 1, print, "removed"},
      {"the installation changed before the deadline", "1001", kJoinNow + 600, "0000", "removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Probe p = place_probe(user, c.uid, c.deadline, c.print);
    auto answer = check();
    if (std::string(c.outcome) == "other") {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), kOtherAccountProbeText);
      EXPECT_TRUE(fs::exists(probe_script_path(p)));
      EXPECT_EQ(ledger().probe, p);
    } else if (std::string(c.outcome) == "pending") {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, (json{{"canProbe", false},
                               {"directoryVerificationRequired", true},
                               {"message", kProbePendingMessage},
                               {"probe", {{"probeId", p.token}, {"state", "waiting"}}}}));
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["directory"], (user / "mods").string());
      EXPECT_FALSE(fs::exists(probe_script_path(p)));
      EXPECT_FALSE(ledger().probe);
    }
  }
}

TEST_F(JoinGate, APendingProbeNeedsASignedInAccountAndAFailedCleanupKeepsEverything) {
  Probe p = place_probe(user, "1001", kJoinNow + 60, fingerprint());
  account->clear_account();
  auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::string(kSignInFirstText));

  // An expired probe whose script changed is not removed: the sentence comes back and the
  // record keeps the probe.
  now = kJoinNow + 120;
  put(probe_script_path(p), "changed");
  answer = check();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(fs::exists(probe_script_path(p)));
  EXPECT_EQ(ledger().probe, p);
}

}  // namespace
}  // namespace qel::game_directory
