#include "join/user_folder.hpp"

#include <gtest/gtest.h>

#include "game_directory/game_folder_support.hpp"
#include "game_directory/mods_folders.hpp"
#include "platform/known_folders.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::mkdirs;
using testing::put;

platform::ProcessWalker nothing_runs() {
  return []() -> platform::ProcessWalk { return platform::ProcessTable{{}, 1'700'000'000, 100}; };
}
platform::ProcessWalker broken_process_walk() {
  return []() -> platform::ProcessWalk {
    return platform::ProcessWalkFailure::broken_off("No such process (os error 3)");
  };
}

// A home folder with the game's ini under the local application data folder.
struct UserHome {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path home = mkdirs(root / "home");
  fs::path local = home / ".local/share";
  fs::path ini = local / "BeamNG/BeamNG.drive.ini";
  fs::path user = mkdirs(root / "user");
  platform::EnvLookup env() const {
    return testing::env_of({{"HOME", home.string()},
                            {"WINDIR", (root / "Windows").string()},
                            {"PROGRAMFILES", (root / "Program Files").string()}});
  }
  game_directory::KnownFolders known() const { return {local, home / "Documents"}; }
  std::optional<CurrentUserFolder> current(const platform::ProcessWalker& walk) const {
    return current_game_user_folder(env(), walk, known());
  }
  Result<fs::path> resolve(const json& cfg) const {
    return resolve_game_user_folder(cfg, env(), nothing_runs(), known());
  }
};

TEST(CurrentUserFolder, WhatTheEvidenceSettlesOnOrNothing) {
  UserHome h;
  // No trusted folder: nothing settles.
  EXPECT_EQ(h.current(nothing_runs()), std::nullopt);
  put(h.ini, "userFolder=" + h.user.string() + "\n");
  EXPECT_EQ(h.current(nothing_runs()), (CurrentUserFolder{h.user / "mods", "启动器userFolder（按官方规则解析）"}));
  // A process list that was not seen whole settles nothing.
  EXPECT_EQ(h.current(broken_process_walk()), std::nullopt);
  // Without a local application data folder the detection fails: nothing, never an error.
  EXPECT_EQ(current_game_user_folder(h.env(), nothing_runs(), game_directory::KnownFolders{}), std::nullopt);
}

TEST(CurrentUserFolder, ResolveCheckedModsFolderFromConfigurationOrEvidence) {
  UserHome h;
  const fs::path other = mkdirs(h.root / "other");
  const std::string none(kNoUserFolderText);
  struct Case {
    const char* what;
    json cfg;
    std::string answer;  // a path or a sentence
  } cases[] = {
      {"nothing configured, nothing settled", json::object(), none},
      {"not an object", json::array(), none},
      {"empty text", json{{"offlineModsPath", ""}}, none},
      {"a number", json{{"offlineModsPath", 42}}, none},
      {"configured folder", json{{"offlineModsPath", (other / "mods").string()}}, (other / "mods").string()},
      {"configured folder gone", json{{"offlineModsPath", (h.root / "gone/mods").string()}},
       "游戏用户目录已失效，请在设置中重新选择"},
      {"not a mods folder", json{{"offlineModsPath", (other / "saves").string()}},
       "请选择游戏用户目录中的 mods 文件夹"},
      {"the home folder", json{{"offlineModsPath", (platform::profile_dir(h.env()).value() / "mods").string()}},
       "不能将系统目录或用户主目录作为游戏用户目录"},
  };
  for (const auto& c : cases) {
    auto got = h.resolve(c.cfg);
    EXPECT_EQ(got ? got->string() : got.error(), c.answer) << c.what;
  }
  // Once the evidence settles on a folder, an unset configuration takes it; a configured
  // folder that fails its check is still reported.
  put(h.ini, "userFolder=" + h.user.string() + "\n");
  for (const json& cfg : {json::object(), json{{"offlineModsPath", 42}}}) {
    auto got = h.resolve(cfg);
    EXPECT_EQ(got ? got->string() : got.error(), (h.user / "mods").string()) << cfg.dump();
  }
  auto gone = h.resolve(json{{"offlineModsPath", (h.root / "gone/mods").string()}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "游戏用户目录已失效，请在设置中重新选择");
}

// The native game and the Proton game, both launchers with an ini and neither game with a log:
// nothing settles until the player answers which installation they use (the settings page
// stores the folder as offlineModsPath); then the pages are shown that folder and its
// installation's version, not the first version found. The join's own folder resolution is
// unchanged by it.
TEST(CurrentUserFolder, ThePlayersAnswerSettlesBetweenInstallations) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  UserHome h;
  const fs::path native = mkdirs(h.local / "BeamNG/BeamNG.drive/current");
  put(h.ini, "version = 0.37.6\n");
  const fs::path library = h.local / "Steam";
  const fs::path proton_local = library / "steamapps/compatdata/284160/pfx/drive_c/users/steamuser/AppData/Local";
  const fs::path proton = mkdirs(proton_local / "BeamNG/BeamNG.drive/current");
  put(proton_local / "BeamNG/BeamNG.drive.ini", "version = 0.36.4.0\n");
  const std::string proton_label = "Steam Play（Proton：" + library.string() + "）";
  const auto shown = [&](const json& cfg) {
    game_directory::ModsFoldersEnv env;
    env.data_dir = h.root / "data";
    env.env = h.env();
    env.known_folders = h.known();
    env.detect = [&] { return detected_folders(cfg, h.env(), nothing_runs(), h.known()); };
    const json a = game_directory::find_mods_folders(env);
    return json{a["offline"], a["offlineSource"], a["beamngVersion"]};
  };
  struct Case {
    const char* what;
    json cfg;
    json shown;  // offline, offlineSource, beamngVersion
  } cases[] = {
      {"not answered", json::object(), {"", "", "0.37.6"}},
      {"not a text", json{{"offlineModsPath", 42}}, {"", "", "0.37.6"}},
      {"the Proton game's folder",
       json{{"offlineModsPath", (proton / "mods").string()}},
       {(proton / "mods").string(), proton_label + "默认current目录", "0.36.4.0"}},
      {"the native game's folder",
       json{{"offlineModsPath", (native / "mods").string()}},
       {(native / "mods").string(), "本机（Linux）默认current目录", "0.37.6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.cfg), c.shown) << c.what;
  EXPECT_EQ(h.current(nothing_runs()), std::nullopt);
}

}  // namespace
}  // namespace qel::join
