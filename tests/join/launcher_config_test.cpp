#include "join/launcher_config.hpp"

#include <gtest/gtest.h>

#include "core/account.hpp"
#include "core/events.hpp"
#include "join/join_service.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ProcessRow;
using platform::ProcessTable;
using testing::write_file;

// The sentences name this system's launcher file.
#ifdef _WIN32
const std::string kPick = "请选择 BeamMP-Launcher.exe";
const std::string kGone = "启动器路径已失效，请在设置中选择 BeamMP-Launcher.exe";
const std::string kNoneFound = "未找到 BeamMP 启动器，请在设置中选择 BeamMP-Launcher.exe";
#else
const std::string kPick = "请选择 BeamMP-Launcher";
const std::string kGone = "启动器路径已失效，请在设置中选择 BeamMP-Launcher";
const std::string kNoneFound = "未找到 BeamMP 启动器，请在设置中选择 BeamMP-Launcher";
#endif

// A data folder with config.json, and an install folder holding a launcher.
// How many bytes of a program's name the system's process list keeps (0: all of it).
#ifdef _WIN32
constexpr std::size_t kListedNameBytes = 0;
#else
constexpr std::size_t kListedNameBytes = 15;
#endif

struct LauncherFolders {
  testing::TempDir root;
  fs::path data = root / "data";
  fs::path install = root / "BeamMP";
  fs::path launcher = install / "BeamMP-Launcher.exe";
  std::vector<ProcessRow> processes;
  int discoveries = 0;
  json discovered = json::object();

  LauncherFolders() {
    fs::create_directories(data);
    fs::create_directories(install / "Resources");
    write_file(launcher, "launcher");
  }
  void configure(const json& cfg) { write_file(data / "config.json", cfg.dump()); }
  LauncherConfigEnv env() {
    LauncherConfigEnv e{ConfigEnv::for_data_dir(data)};
    e.walk = [this]() -> platform::ProcessWalk { return ProcessTable{processes, 1, 100, kListedNameBytes}; };
    e.discover = [this] {
      ++discoveries;
      return discovered;
    };
    return e;
  }
  json detect() { return read_launcher_config(env()); }
};

TEST(LauncherPaths, ConfiguredPathsAreCheckedInOrder) {
  LauncherFolders f;
  write_file(f.install / "BeamMP-Launcher.exe.bak", "x");
  write_file(f.install / "a-file", "x");
  const std::string exe = f.launcher.string();
  struct Case {
    json cfg;
    std::string fallback;
    std::string sentence;  // empty: resolves
  } cases[] = {
      {{{"launcherPath", exe}}, "", ""},
      {{{"launcherPath", ""}}, exe, ""},
      {{{"launcherPath", (f.install / "BeamMP-Launcher.exe.bak").string()}}, "", kPick},
      {{{"launcherPath", f.install.string()}}, "", kPick},
      {{{"launcherPath", (f.install / "gone.exe").string()}}, exe, kGone},
      {json::object(), "", kNoneFound},
      {json::object(), (f.install / "gone.exe").string(), kNoneFound},
      {{{"launcherPath", exe}, {"launcherWorkingDir", (f.install / "a-file").string()}}, "", "启动器工作目录无效"},
      {{{"launcherPath", exe}, {"launcherWorkingDir", (f.root / "missing").string()}},
       "",
       "启动器工作目录已失效，请在设置中重新选择"},
  };
  for (const auto& c : cases) {
    auto got = resolve_launcher_paths(c.cfg, c.fallback);
    if (c.sentence.empty()) {
      ASSERT_TRUE(got) << c.cfg.dump() << ": " << got.error();
      EXPECT_EQ(got->launcher, fs::canonical(f.launcher));
      EXPECT_EQ(got->working_dir, fs::canonical(f.install)) << "the launcher's folder by default";
    } else {
      ASSERT_FALSE(got) << c.cfg.dump();
      EXPECT_EQ(got.error(), c.sentence) << c.cfg.dump();
    }
  }
  // The launcher's name in any letter case (on Linux also the Linux build's).
#ifdef _WIN32
  const std::string other_case = "beammp-LAUNCHER.EXE";
#else
  const std::string other_case = "beammp-LAUNCHER";
#endif
  write_file(f.install / other_case, "x");
  EXPECT_TRUE(resolve_launcher_paths({{"launcherPath", (f.install / other_case).string()}}, ""));
}

TEST(LauncherConfig, CacheFolderFromLauncherCfg) {
  const std::string kDefault = "Launcher.cfg未指定缓存目录，采用默认Resources；请确认启动器工作目录";
  const std::string kRelative = "启动器旁Launcher.cfg的相对路径；请确认启动器工作目录";
  const std::string kAbsolute = "Launcher.cfg中的绝对缓存路径";
  LauncherFolders f;
  fs::create_directories(f.install / "Cache");
  fs::create_directories(f.root / "Elsewhere");
  const std::string resources = fs::canonical(f.install / "Resources").string();
  struct Case {
    const char* what;
    std::optional<std::string> cfg;  // nothing: no Launcher.cfg
    std::string resources, evidence;
  } cases[] = {
      {"absolute", json{{"CachingDirectory", (f.root / "Elsewhere").string()}}.dump(),
       fs::canonical(f.root / "Elsewhere").string(), kAbsolute},
      {"relative", R"({"CachingDirectory":"Cache"})", fs::canonical(f.install / "Cache").string(), kRelative},
      {"relative with dots", R"({"CachingDirectory":"./x/../Cache"})", fs::canonical(f.install / "Cache").string(),
       kRelative},
      {"empty text", R"({"CachingDirectory":""})", resources, kDefault},
      {"a number", R"({"CachingDirectory":5})", resources, kDefault},
      {"no Launcher.cfg", std::nullopt, resources, kDefault},
      {"not UTF-8 counts as absent", std::string("{\"CachingDirectory\":\"\xff\"}"), resources, kDefault},
      {"over 1 MiB counts as absent", R"({"CachingDirectory":"Cache"})" + std::string(1048576, ' '), resources,
       kDefault},
      {"byte-order mark", "\xEF\xBB\xBF{}", "", ""},
      {"not JSON", "CachingDirectory=Cache", "", ""},
      {"missing cache folder", R"({"CachingDirectory":"Nope"})", "", ""},
  };
  f.configure({{"launcherPath", f.launcher.string()}, {"dlPath", "/downloads"}});
  for (const auto& c : cases) {
    fs::remove(f.install / "Launcher.cfg");
    if (c.cfg) write_file(f.install / "Launcher.cfg", *c.cfg);
    const json got = f.detect();
    EXPECT_EQ(got, json({{"currentPath", "/downloads"},
                         {"evidence", c.evidence},
                         {"installed", true},
                         {"launcherPath", fs::canonical(f.launcher).string()},
                         {"needsChoice", c.resources.empty()},
                         {"resourcesPath", c.resources},
                         {"workingDirectory", fs::canonical(f.install).string()}}))
        << c.what;
  }
  EXPECT_EQ(f.discoveries, 0) << "a configured launcher is never searched for";
}

TEST(LauncherConfig, SettlingTheLauncherWithoutAConfiguredPath) {
  LauncherFolders f;
  const std::string settled = fs::canonical(f.launcher).string();

  f.configure(json::object());
  json got = f.detect();
  EXPECT_EQ(got["installed"], false);
  EXPECT_EQ(got["needsChoice"], true);
  EXPECT_EQ(got["evidence"], kNoneFound) << "never chosen: not \"became invalid\"";
  EXPECT_EQ(f.discoveries, 1);

  f.discovered = {{"launcherPath", f.launcher.string()}};
  EXPECT_EQ(f.detect()["launcherPath"], settled) << "found by the discovery";

  // A download folder named resources (any case) beside the launcher settles it.
  const std::string dl = (f.install / "RESOURCES").string();
  fs::rename(f.install / "Resources", f.install / "RESOURCES");
  f.configure({{"dlPath", dl}});
  f.discoveries = 0;
  f.discovered = json::object();
  got = f.detect();
  EXPECT_EQ(got["launcherPath"], settled);
  EXPECT_EQ(got["currentPath"], dl);
  EXPECT_EQ(f.discoveries, 0);

  // While the game runs, the one running launcher wins over that; two running prove nothing.
  const fs::path other = f.root / "Other" / "BeamMP-Launcher.exe";
  fs::create_directories(other.parent_path());
  write_file(other, "x");
  // The process list names programs as each system lists them: whole on Windows, cut to 15
  // bytes and without the extension on Linux.
#ifdef _WIN32
  const std::string game_name = "BeamNG.drive.x64.exe", launcher_name = "BeamMP-Launcher.exe";
  const std::string game_exe = "C:\\g\\BeamNG.drive.x64.exe";
#else
  const std::string game_name = "BeamNG.drive.x6", launcher_name = "BeamMP-Launcher";
  const std::string game_exe = "/g/BeamNG.drive.x64";
#endif
  f.processes = {{1, 0, 1, game_name, game_exe}, {2, 0, 1, launcher_name, other.string()}};
  EXPECT_EQ(f.detect()["launcherPath"], fs::canonical(other).string());
  f.processes.push_back({3, 0, 1, launcher_name, other.string()});
  EXPECT_EQ(f.detect()["launcherPath"], settled);
  f.processes.erase(f.processes.begin());  // the game does not run
  f.processes.pop_back();
  EXPECT_EQ(f.detect()["launcherPath"], settled);
}

// Nothing configured and nothing found: the sentence names what fits the player's installation,
// for a game under Wine the Windows launcher in the game's prefix beside the Linux one.
TEST(LauncherConfig, NothingFoundNamesWhatFitsTheInstallation) {
  using game_directory::PrefixKind;
  using game_directory::WinePrefix;
  const std::string tail =
      " 中，请在游戏所在的 Wine 前缀里安装 Windows 版 BeamMP 启动器，或在设置中选择 Linux 版 " + launcher_file_name();
  const WinePrefix steam{PrefixKind::SteamPlay, "/s/pfx", "/s", "/s/l", "/s/d"};
  const WinePrefix card{PrefixKind::SteamPlay, "/c/pfx", "/c", "/c/l", "/c/d"};
  const WinePrefix lutris{PrefixKind::Lutris, "/g/beamng", "/g/beamng", "/g/l", "/g/d"};
  const std::pair<std::vector<WinePrefix>, std::string> cases[] = {
      {{}, kNoneFound},
      {{steam}, "未找到 BeamMP 启动器：你的游戏装在 Steam Play（Proton）" + tail},
      {{steam, card, lutris}, "未找到 BeamMP 启动器：你的游戏装在 Steam Play（Proton）、Lutris（Wine）" + tail},
  };
  for (const auto& [prefixes, sentence] : cases) {
    LauncherFolders f;
    f.configure(json::object());
    LauncherConfigEnv e = f.env();
    e.game_prefixes = [&prefixes = prefixes] { return prefixes; };
    const json got = read_launcher_config(e);
    EXPECT_EQ(got["installed"], false);
    EXPECT_EQ(got["evidence"], sentence);
  }
}

TEST(LauncherConfig, VerbatimPrefixIsDroppedFromWindowsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\?\\D:\\BeamMP\\Resources", "D:\\BeamMP\\Resources"},
      {"\\\\?\\UNC\\server\\share\\Resources", "\\\\server\\share\\Resources"},
      {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
      {"D:\\BeamMP", "D:\\BeamMP"},
      {"/home/p/BeamMP/Resources", "/home/p/BeamMP/Resources"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_verbatim_prefix(in), out) << in;
}

// set_config checks a launcher path before it saves anything.
TEST(LauncherPaths, ConfigurationRefusesAWrongLauncherAndSavesNothing) {
  LauncherFolders f;
  write_file(f.install / "BeamMP-Launcher.exe.bak", "x");
  f.configure(json::object());
  ConfigStore store(ConfigEnv::for_data_dir(f.data));
  store.load();
  const std::string before = testing::read_file(f.data / "config.json");
  AccountState account;
  NullEventSink events;
  Neighbours neighbours = Neighbours::unbuilt();
  neighbours.join = make_join_service();
  struct Case {
    const char* key;
    std::string value, sentence;
  } cases[] = {
      {"launcherPath", (f.install / "BeamMP-Launcher.exe.bak").string(), kPick},
      {"launcherPath", (f.install / "gone.exe").string(), kGone},
      {"offlineModsPath", (f.root / "missing/mods").string(), "游戏用户目录已失效，请在设置中重新选择"},
  };
  for (const auto& c : cases) {
    auto answer = set_config(store, account, neighbours, events, c.key, c.value);
    ASSERT_FALSE(answer) << c.key;
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(testing::read_file(f.data / "config.json"), before);
  }
  ASSERT_TRUE(set_config(store, account, neighbours, events, "launcherPath", f.launcher.string()));
}

}  // namespace
}  // namespace qel::join
