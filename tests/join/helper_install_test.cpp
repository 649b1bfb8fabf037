/*
 * Runs the helper installation against real temporary user folders and checks which files it
 * writes, which it leaves alone and which message it refuses with. UserFolder holds the shared
 * setup: a mods folder, an account, a switch for the running game and a fixed clock that the
 * install reads through its environment. The tests arrange files in that folder, call install and
 * compare the returned root or the exact error text. Ownership is decided by a marker file in
 * settings, so many cases plant it first to get past that check. The last test covers the launcher
 * step of a join, with a stub in place of the real start.
 */
#include "join/helper_install.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <future>

#include <gtest/gtest.h>

#include "game_directory/game_folder_support.hpp"
#include "game_directory/paths.hpp"
#include "platform/links_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using qel::testing::put;
using qel::testing::read_file;
using qel::testing::write_file;

// These texts are compared in full, so a change of wording in the install must be made here as
// well. This one answers a running game without a marker, the next a running game whose installed
// helper is outdated.
const std::string kFirstInstall = "首次使用需要安装进服辅助模块，请先关闭游戏，再点击准备并启动";
const std::string kNeedsUpdate = "进服辅助模块需要更新，请先关闭游戏后准备一次；更新后支持已启动游戏直接进服";
// The marker file exists but its bytes differ from the expected ones. The text after it is for
// helper files that are present while the marker is missing.
const std::string kForeignMarker = "进服辅助文件已被其他内容占用，请检查";
const std::string kForeignFiles = "进服辅助路径已有其他文件，未覆盖";

// A game user folder with its mods folder, an account and a game that runs or not.
struct UserFolder {
  qel::testing::TempDir tmp;
  qel::testing::PlantedLinks links;  // gone before the folder that holds them
  // root is built from tmp and mods from root. Members are initialised in the order of
  // declaration, so these three must stay in this order.
  fs::path root = tmp.path() / "BeamNG.drive";
  fs::path mods = root / "mods";
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  bool running = false;
  // Unix seconds, which end up in the names of backup copies. The clock stands still unless a test
  // moves it, so two copies in one test get the same second.
  std::uint64_t now = 1700000000;

  // The mods folder and a signed-in account are the least an install needs, so a new UserFolder
  // installs without further setup.
  UserFolder() {
    fs::create_directories(mods);
    account->set_account("1001");
  }
  // Both callbacks read the fields through this at the time of the call, so a test can change
  // running after building the environment. The environment must not outlive the folder it came
  // from.
  HelperInstallEnv env() {
    return HelperInstallEnv{account, [this]() -> Result<bool> { return running; }, [this] { return now; }};
  }
  // False (with the reason printed) where this system makes no such link.
  bool link(const fs::path& target, const fs::path& at) { return qel::testing::plant_for_case(links, target, at); }
  // The snapshot is taken at the call and thus matches the current account. A test for an outdated
  // snapshot has to call install_join_helper itself.
  Result<fs::path> install() { return install_join_helper(env(), account->snapshot(), mods); }
  std::string file(std::string_view relative) const { return read_file(root / std::string(relative)); }
  bool has(std::string_view relative) const { return fs::exists(root / std::string(relative)); }
  // Looks only at the direct content of the two folders that hold helper files, and skips one that
  // does not exist yet.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& dir : {root / "scripts/qel_download_join", root / "lua/ge/extensions"})
      if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir))
          if (e.path().filename().string().find(".backup-") != std::string::npos)
            out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(HelperInstall, WritesTheOwnedFilesOnceAndThenNothing) {
  UserFolder u;
  auto root = u.install();
  ASSERT_TRUE(root) << root.error();
  // The install answers with the canonical path, which can differ in spelling from the temporary
  // path the test started with.
  EXPECT_EQ(*root, game_directory::canonical_path(u.root));
  EXPECT_EQ(u.file("settings/qel-download-join-owner.txt"), "qel-download-join-v2");
  for (const auto& f : helper_files()) EXPECT_EQ(u.file(f.relative), f.bytes) << f.relative;
  // The loop above compares the files with the same table they are written from, so it cannot
  // notice a change in the table. The fixed size makes a loader of another length show up.
  EXPECT_EQ(u.file("scripts/qel_download_join/modScript.lua").size(), 174u);
  EXPECT_TRUE(u.has("settings/qel-download-join-directory.json"));

  // A second run changes nothing and makes no copies.
  const auto written = fs::last_write_time(u.root / "lua/ge/extensions/qelDownloadJoin.lua");
  // Equal content would not prove that nothing was written. The unchanged modification time shows
  // that the extension was left alone.
  ASSERT_TRUE(u.install());
  EXPECT_EQ(fs::last_write_time(u.root / "lua/ge/extensions/qelDownloadJoin.lua"), written);
  EXPECT_TRUE(u.backups().empty());

  // An outdated overlay is replaced and its old bytes kept; a second copy in the same second
  // gets a number instead of failing.
  put(u.root / "scripts/qel_download_join/progress-ui.js", "old overlay");
  // The backup takes a .lua name although the overlay is a .js file: progress-ui.js is kept as
  // progress-ui.lua.backup-1700000000. The second replacement happens at the same clock value and
  // therefore gets the suffix -2.
  ASSERT_TRUE(u.install());
  put(u.root / "scripts/qel_download_join/progress-ui.js", "older overlay");
  ASSERT_TRUE(u.install());
  EXPECT_EQ(u.backups(),
            (std::vector<std::string>{"progress-ui.lua.backup-1700000000", "progress-ui.lua.backup-1700000000-2"}));
  // The first copy still holds the first old bytes, so the second backup did not overwrite it.
  EXPECT_EQ(read_file(u.root / "scripts/qel_download_join/progress-ui.lua.backup-1700000000"), "old overlay");
}

TEST(HelperInstall, MarkerGameAndFileStatesDecide) {
  // Brings the folder to a completed install. The cases call it from arrange, which runs while
  // running is still false, so these installs happen with the game closed.
  auto current = [](UserFolder& u) { ASSERT_TRUE(u.install()); };
  struct Case {
    const char* what;
    std::function<void(UserFolder&)> arrange;
    bool running;
    std::string error;  // "" = installed
  };
  // The marker has to match byte for byte: one extra line feed or another letter case makes it
  // foreign. Without a marker, any helper file already in place stops the install, even with the
  // game closed.
  const std::vector<Case> cases = {
      {"marker with a trailing line feed",
       [](UserFolder& u) { put(u.root / "settings/qel-download-join-owner.txt", "qel-download-join-v2\n"); }, false,
       kForeignMarker},
      {"marker in other letter case",
       [](UserFolder& u) { put(u.root / "settings/qel-download-join-owner.txt", "QEL-DOWNLOAD-JOIN-V2"); }, false,
       kForeignMarker},
      {"no marker, an identical extension present",
       [](UserFolder& u) {
         // Takes bytes from the install's own table, to show that matching content is no proof of
         // ownership. Without the marker, the presence of the file is enough to refuse.
         put(u.root / "lua/ge/extensions/qelDownloadJoin.lua", std::string(helper_files()[1].bytes));
       },
       false, kForeignFiles},
      {"no marker, a loader present",
       [](UserFolder& u) { put(u.root / "scripts/qel_download_join/modScript.lua", "x"); }, false, kForeignFiles},
      {"game running, never installed", [](UserFolder&) {}, true, kFirstInstall},
      {"game running, all current", current, true, ""},
      {"game running, loader changed",
       [&](UserFolder& u) {
         current(u);
         // A changed loader does not hold up a join while the game runs, unlike the extension and
         // the overlay below. The case checks the answer only, not whether the loader was
         // rewritten.
         put(u.root / "scripts/qel_download_join/modScript.lua", "changed");
       },
       true, ""},
      {"game running, extension outdated",
       [&](UserFolder& u) {
         current(u);
         // The marker is in place here, so the answer asks for an update and not for a first
         // install.
         put(u.root / "lua/ge/extensions/qelDownloadJoin.lua", "-- older");
       },
       true, kNeedsUpdate},
      {"game running, overlay missing",
       [&](UserFolder& u) {
         current(u);
         // A missing overlay counts as outdated. The same removal with the game stopped, two cases
         // on, is accepted, so the running game alone makes the difference.
         fs::remove(u.root / "scripts/qel_download_join/progress-ui.js");
       },
       true, kNeedsUpdate},
      {"game stopped, overlay missing",
       [&](UserFolder& u) {
         current(u);
         fs::remove(u.root / "scripts/qel_download_join/progress-ui.js");
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserFolder u;
    c.arrange(u);
    // Set only after arrange. Otherwise the install inside arrange would already meet a running
    // game and be refused as a first install.
    u.running = c.running;
    auto root = u.install();
    // A success is turned into an empty string, so one comparison covers both the accepted and the
    // refused cases.
    EXPECT_EQ(root ? std::string() : root.error(), c.error);
  }
}

// Each case puts a link or a folder where the install expects its own folder or a plain file. The
// install must refuse with the message for that place instead of following the link or replacing
// what is there.
TEST(HelperInstall, LinksAndFoldersAreNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<bool(UserFolder&)> arrange;  // false: no such case here
    std::string error;
  };
  const std::vector<Case> cases = {
      {"settings folder links outside",
       [](UserFolder& u) {
         // This folder lies beside the user folder but inside the temporary one: outside for the
         // install, yet still removed with the test.
         fs::create_directories(u.tmp.path() / "elsewhere");
         return u.link(u.tmp.path() / "elsewhere", u.root / "settings");
       },
       "设置目录包含外部链接"},
      {"helper folder links outside",
       [](UserFolder& u) {
         fs::create_directories(u.tmp.path() / "elsewhere");
         fs::create_directories(u.root / "scripts");
         // With the marker present the helper counts as owned, so the refusal comes from the
         // linked folder and not from the ownership check.
         put(u.root / "settings/qel-download-join-owner.txt", "qel-download-join-v2");
         return u.link(u.tmp.path() / "elsewhere", u.root / "scripts/qel_download_join");
       },
       "辅助路径包含外部链接"},
      {"a folder at the extension's path",
       [](UserFolder& u) {
         put(u.root / "settings/qel-download-join-owner.txt", "qel-download-join-v2");
         // Creates a directory whose own name is that of the extension file.
         fs::create_directories(u.root / "lua/ge/extensions/qelDownloadJoin.lua");
         return true;
       },
       "辅助文件路径不是普通文件"},
      {"a link at the overlay's path, pointing into the right place",
       [](UserFolder& u) {
         put(u.root / "settings/qel-download-join-owner.txt", "qel-download-join-v2");
         fs::create_directories(u.root / "scripts/qel_download_join");
         // The link's target is a plain file in the correct folder, so the refusal concerns the
         // link itself and not where it leads.
         put(u.root / "scripts/qel_download_join/real.js", "x");
         return u.link(u.root / "scripts/qel_download_join/real.js",
                       u.root / "scripts/qel_download_join/progress-ui.js");
       },
       "辅助文件路径不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserFolder u;
    // A system that cannot make the link skips the case instead of failing it.
    if (!c.arrange(u)) continue;
    auto root = u.install();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), c.error);
    // If the install had written through the linked helper folder, the loader would lie directly
    // in this folder.
    EXPECT_FALSE(fs::exists(u.tmp.path() / "elsewhere" / "modScript.lua"));
  }
}

TEST(HelperInstall, TheModsFolderItself) {
  struct Case {
    const char* name;
    std::string error;
  };
#ifdef _WIN32
  // Windows names one folder in any letter case: Mods is the game's mods.
  const std::string other_case = "";
#else
  // Names are case-sensitive here: Mods is another folder than the game's mods.
  const std::string other_case = "线下目录必须是游戏用户文件夹中的 mods 目录";
#endif
  for (const auto& c : std::vector<Case>{{"mods", ""},
                                         {"MODS", other_case},
                                         {"Mods", other_case},
                                         {"mod", "线下目录必须是游戏用户文件夹中的 mods 目录"},
                                         {"mods2", "线下目录必须是游戏用户文件夹中的 mods 目录"}}) {
    UserFolder u;
    // The folder is created first, so a refusal is about its name and not about a missing folder.
    // UserFolder has already made mods; where letter case does not matter, MODS and Mods name that
    // same folder.
    fs::create_directories(u.root / c.name);
    auto root = install_join_helper(u.env(), u.account->snapshot(), u.root / c.name);
    EXPECT_EQ(root ? std::string() : root.error(), c.error) << c.name;
  }
  UserFolder u;
  auto missing = install_join_helper(u.env(), u.account->snapshot(), u.root / "nothing" / "mods");
  EXPECT_EQ(missing.error(), "请先设置有效的线下模组目录");
  // The snapshot belongs to account 1001 while the current account becomes 2002. An install begun
  // for the earlier account must stop, although the folder itself is fine.
  const StationAccount before = u.account->snapshot();
  u.account->set_account("2002");
  EXPECT_EQ(install_join_helper(u.env(), before, u.mods).error(), "账号已变化，原操作已停止");

  // ensure_mods_folder: one level, and only when it is not there yet.
  UserFolder fresh;
  // The constructor has already made mods, so it has to go before its creation can be tested.
  fs::remove(fresh.mods);
  EXPECT_TRUE(ensure_mods_folder(fresh.env(), fresh.account->snapshot(), fresh.mods));
  EXPECT_TRUE(fs::is_directory(fresh.mods));
  EXPECT_EQ(ensure_mods_folder(fresh.env(), fresh.account->snapshot(), fresh.mods).error(),
            "无法创建模组目录，请检查目录权限");
  EXPECT_FALSE(ensure_mods_folder(fresh.env(), fresh.account->snapshot(), fresh.root / "a" / "mods"));
}

TEST(HelperInstall, ALinkedModsFolderKeepsTheHelperInTheUserFolder) {
  UserFolder u;
  // Mods kept on another disk: `mods` is a link into a folder of a different name.
  const fs::path disk = u.tmp.path() / "disk" / "beamng-mods";
  fs::create_directories(disk);
  // The link takes the place of the mods folder, so the real one is removed first.
  fs::remove(u.mods);
  QEL_PLANT_LINK(u.links, disk, u.mods);
  auto root = u.install();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, game_directory::canonical_path(u.root));
  EXPECT_EQ(u.file("settings/qel-download-join-owner.txt"), "qel-download-join-v2");
  EXPECT_TRUE(u.has("lua/ge/extensions/qelDownloadJoin.lua"));
  // The user folder must be found from the path as given. Taking the parent of the resolved link
  // would give the disk folder, and settings and lua would appear there.
  EXPECT_FALSE(fs::exists(disk.parent_path() / "settings"));
  EXPECT_FALSE(fs::exists(disk.parent_path() / "lua"));
}

TEST(HelperInstall, AFifoAtAHelperPathAnswersAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Wine has no FIFO";
#else
  // The marker and the extension are read at different stages and lead to different answers, so
  // both paths are tried.
  for (const char* relative : {"settings/qel-download-join-owner.txt", "lua/ge/extensions/qelDownloadJoin.lua"}) {
    SCOPED_TRACE(relative);
    UserFolder u;
    const bool marker = std::string_view(relative).starts_with("settings");
    // The extension is reached only with a valid marker, so that case starts from a completed
    // install. For the marker the folder stays untouched.
    if (!marker) {
      ASSERT_TRUE(u.install());
    }
    const fs::path fifo = u.root / relative;
    fs::create_directories(fifo.parent_path());
    // mkfifo fails if the name exists, so the installed extension has to be removed. In the marker
    // case there is nothing to remove, which is no error.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With the game running, an extension that is not a regular file counts as outdated and gives
    // the update message. The marker case keeps the game closed, so the answer depends on the
    // marker alone.
    u.running = !marker;
    // Opening a FIFO for reading blocks until a writer comes. The install therefore runs on
    // another thread and gets 20 seconds, so that a blocked read is reported as a failure.
    auto pending = std::async(std::launch::async, [&u] { return u.install(); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the install waits on the FIFO";
      // A writer that comes and goes ends the blocked read, so the test can finish.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // O_NONBLOCK makes the open fail at once when nobody is reading, in which case there is no
      // descriptor to close.
      if (fd >= 0) ::close(fd);
    }
    auto root = pending.get();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), marker ? kForeignMarker : kNeedsUpdate);
  }
#endif
}

TEST(HelperInstall, TheJoinsLauncherStep) {
  UserFolder u;
  const fs::path dir = u.tmp.path() / "BeamMP";
  put(dir / "beammp-launcher.EXE", "launcher");
  // A directory with the launcher's name: the launcher step must ask for a file and not merely for
  // an existing path.
  fs::create_directories(dir / "folder" / "BeamMP-Launcher.exe");
  std::atomic<bool> cancel{false};
  std::vector<LauncherStartCall> started;
  // Records each call instead of starting a program, so the tests can see whether the step got as
  // far as the start and with what values.
  auto start = [&](const LauncherStartCall& call) -> Result<nlohmann::json> {
    started.push_back(call);
    return nlohmann::json{{"alreadyRunning", false}};
  };
  struct Case {
    const char* what;
    nlohmann::json record;
    bool cancelled;
    std::string error;
  };
  // A path that is not text is answered like a launcher that was not found. The last case has a
  // valid launcher, so only the pending cancel can stop it.
  const std::vector<Case> cases = {
      {"other letter case", {{"launcherPath", (dir / "beammp-launcher.EXE").string()}}, false, ""},
      {"a folder of that name",
       {{"launcherPath", (dir / "folder" / "BeamMP-Launcher.exe").string()}},
       false,
       "未找到 BeamMP 启动器"},
#ifdef _WIN32  // any letter case names the launcher beside it
      {"missing", {{"launcherPath", (dir / "gone" / "BeamMP-Launcher.exe").string()}}, false, "未找到 BeamMP 启动器"},
#else
      {"missing", {{"launcherPath", (dir / "BeamMP-Launcher.exe").string()}}, false, "未找到 BeamMP 启动器"},
#endif
      {"not a text", {{"launcherPath", 5}}, false, "未找到 BeamMP 启动器"},
      {"a cancel pending", {{"launcherPath", (dir / "beammp-launcher.EXE").string()}}, true, "已取消进服"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cancel = c.cancelled;
    // Emptied for each case, so the count below is 1 for an accepted launcher and 0 for a refusal
    // before the start.
    started.clear();
    auto answer = launch_launcher_for_join(u.env(), u.account->snapshot(), c.record, dir.string(),
                                           nlohmann::json{{"launcherWorkingDirConfirmed", true}}, cancel, start);
    EXPECT_EQ(answer ? std::string() : answer.error(), c.error);
    EXPECT_EQ(started.size(), c.error.empty() ? 1u : 0u);
  }
  // The last case of the table left the cancel set, which would stop the next call before the
  // start.
  cancel = false;
  started.clear();
  (void)launch_launcher_for_join(u.env(), u.account->snapshot(),
                                 {{"launcherPath", (dir / "beammp-launcher.EXE").string()}}, dir.string(),
                                 nlohmann::json{{"launcherWorkingDirConfirmed", "yes"}}, cancel, start);
  // The next checks index the first call, so the test ends here if there was none.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0].confirmed) << "anything but a JSON true counts as not confirmed";
  EXPECT_EQ(started[0].working_directory, dir.string());
}

}  // namespace
}  // namespace qel::join
