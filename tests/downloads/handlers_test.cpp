// The download commands as the pages reach them: through the dispatcher and its argument checks.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app_dirs.hpp"
#include "core/fake_site_support.hpp"
#include "downloads/download_test_support.hpp"
#include "downloads/sessions.hpp"
#include "main/dispatch_support.hpp"
#include "main/dispatcher.hpp"
#include "platform/known_folders.hpp"
#include "qel/build_config.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_file;
using testing::Settlement;

class DownloadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = AppServices::create(dir_ / "data");
    app_->state.put(std::make_shared<DlSessions>());
    dispatcher_ = std::make_unique<Dispatcher>(app_, build_command_registry());
  }
  void TearDown() override {
    dispatcher_.reset();
    app_->runtime->shutdown();
  }
  Settlement& call(const std::string& name, json args) {
    settlements_.push_back(std::make_unique<Settlement>());
    dispatcher_->invoke(testing::make_call(name, std::move(args), *settlements_.back()));
    EXPECT_TRUE(settlements_.back()->wait(std::chrono::seconds(60)));
    return *settlements_.back();
  }

  void set_download_folder(const std::string& folder) {
    auto locked = app_->config->lock();
    locked.value()["dlPath"] = folder;
    ASSERT_TRUE(save_config(locked.env(), locked.value()).ok());
  }
  // The shared fake site as the dev site, with no rules or requests left from before; null
  // when it did not start.
  static test::FakeSite* fresh_site() {
    auto& site = test::FakeSite::shared();
    if (!site.ok()) return nullptr;
    site.use_as_dev_site();
    site.reset();
    return &site;
  }
  // The sentence of a refusal, whether the call resolved {ok:false} or rejected.
  static std::string refusal(const Settlement& s) {
    if (!s.ok()) return s.error();
    return s.value().value("ok", true) ? "(ok)" : s.value().value("error", "");
  }

  test::TempDir dir_;
  std::shared_ptr<AppServices> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::unique_ptr<Settlement>> settlements_;
};

TEST_F(DownloadCommands, RefusalsAndCancelAnswers) {
  EXPECT_EQ(call("dl_cancel", {{"url", "https://x/a"}, {"name", "a"}}).value(), json({{"cancelled", 0}}));
  auto& bad = call("dl_file", {{"url", "ftp://x/a"}, {"dir", nullptr}, {"name", "a.zip"}});
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_EQ(bad.value(), json({{"error", "参数无效"}, {"ok", false}}));
  EXPECT_FALSE(call("dl_file", {{"url", 5}, {"name", "a.zip"}}).ok());
  EXPECT_FALSE(call("delete_files", {{"paths", "x"}}).ok());
  EXPECT_EQ(call("list_local_mods", json::object()).value(), json::array());
}

// Waits until `done` holds, up to a minute.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sixteen site requests that never answer, on a runtime of two workers: every one reaches
// the site at once, and unrelated calls (the start-up reveal among them) answer while all
// sixteen still wait.
TEST_F(DownloadCommands, LongWaitsNeverHoldUpOtherCalls) {
  if (!build::kDevSite) GTEST_SKIP() << "needs a build that may be pointed at the fake site";
  auto& site = test::FakeSite::shared();
  ASSERT_TRUE(site.ok());
  site.use_as_dev_site();
  site.reset();
  app_->runtime = AsyncRuntime::create(2);
  site.script({{"path", "/api/downloader/stats"}, {"hang", true}, {"times", 0}});
  std::vector<std::unique_ptr<Settlement>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<Settlement>());
    dispatcher_->invoke(
        testing::make_call("api_request", {{"method", "GET"}, {"apiPath", "/api/downloader/stats"}}, *slow.back()));
  }
  EXPECT_TRUE(eventually([&] { return site.requests().size() >= 16; })) << "the requests queued behind each other";

  write_file(dir_ / "small.zip", "abc");
  auto& refused = call("api_request", {{"method", "GET"}, {"apiPath", "/nowhere"}});
  auto& config = call("get_config", json::object());
  auto& hashed = call("hash_files", {{"paths", {(dir_ / "small.zip").string()}}});
  auto& reveal = call("startup_ready", json::object());  // no window here: it answers that
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(config.ok());
  EXPECT_TRUE(hashed.ok()) << hashed.error();
  EXPECT_EQ(reveal.count(), 1);
  // The site holds the sixteen until the client's own time limit ends them; the other calls
  // were answered before any of them.
  for (const auto* quick : {&refused, &config, &hashed, &reveal}) {
    for (const auto& s : slow) EXPECT_TRUE(quick->settled_before(*s));
  }
  site.reset();  // closes the held connections: the sixteen end with an error
  for (const auto& s : slow) EXPECT_TRUE(s->wait(std::chrono::seconds(30)));
}

// A download waiting for a blocking thread is known to dl_cancel and never reaches the site.
TEST_F(DownloadCommands, AQueuedDownloadCanBeCancelled) {
  if (!build::kDevSite) GTEST_SKIP() << "needs a build that may be pointed at the fake site";
  auto& site = test::FakeSite::shared();
  ASSERT_TRUE(site.ok());
  site.use_as_dev_site();
  site.reset();
  app_->runtime = AsyncRuntime::create(2, 1);
  std::promise<void> gate;
  app_->runtime->spawn_blocking([opened = gate.get_future().share()] { opened.wait(); });
  const auto& mod = site.mods().at(0);
  Settlement queued;
  dispatcher_->invoke(
      testing::make_call("dl_file", {{"url", mod.url}, {"dir", (dir_ / "mods").string()}, {"name", mod.name}}, queued));
  EXPECT_TRUE(eventually([&] {
    return call("dl_cancel", {{"url", mod.url}, {"name", mod.name}}).value() == json({{"cancelled", 1}});
  }));
  EXPECT_EQ(queued.count(), 0);
  gate.set_value();
  ASSERT_TRUE(queued.wait(std::chrono::seconds(30)));
  EXPECT_EQ(queued.error(), "已取消");
  EXPECT_TRUE(site.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "mods" / mod.name));
}

// A sign-out stops the running download (it would go on with the signed-out account's
// login) and keeps its part; the same account signing in again resumes from it.
TEST_F(DownloadCommands, ASignOutStopsRunningDownloadsAndKeepsTheirParts) {
  if (!build::kDevSite) GTEST_SKIP() << "needs a build that may be pointed at the fake site";
  test::FakeSite* site = fresh_site();
  ASSERT_NE(site, nullptr);
  const auto& mod = site->mods().at(0);
  // A slow answer: the download is still running when the account goes.
  site->script({{"path", mod.url.substr(mod.url.find("/api/"))}, {"bytes", 400000}, {"rate", 20000}});
  ASSERT_TRUE(app_->account->set_account("10001"));
  const fs::path part = dir_ / "mods" / (mod.name + ".part");
  Settlement running;
  dispatcher_->invoke(testing::make_call(
      "dl_file", {{"url", mod.url}, {"dir", (dir_ / "mods").string()}, {"name", mod.name}}, running));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) > 0 && !ec;
  }));
  EXPECT_EQ(running.count(), 0);
  // The same account answering again is no switch: the download runs on.
  EXPECT_FALSE(app_->account->set_account("10001"));
  app_->account->clear_account();
  ASSERT_TRUE(running.wait(std::chrono::seconds(30)));
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_EQ(running.value().value("error", ""), "已取消");
  std::error_code ec;
  const auto kept = fs::file_size(part, ec);
  EXPECT_FALSE(ec) << "the part is kept for a resume";
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 400000u);
  EXPECT_FALSE(fs::exists(dir_ / "mods" / mod.name));
  site->reset();
}

TEST_F(DownloadCommands, DownloadListHashAndDelete) {
  if (!build::kDevSite) GTEST_SKIP() << "needs a build that may be pointed at the fake site";
  auto& site = test::FakeSite::shared();
  ASSERT_TRUE(site.ok());
  site.use_as_dev_site();
  const auto& mod = site.mods().at(0);
  const fs::path mods = dir_ / "mods";

  auto& got =
      call("dl_file", {{"url", mod.url}, {"dir", mods.string()}, {"name", mod.name}, {"expectSha256", mod.sha256}});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value()["ok"], true);
  EXPECT_EQ(got.value()["path"], (mods / mod.name).string());
  EXPECT_EQ(got.value()["sha256"], mod.sha256);

  {
    auto locked = app_->config->lock();
    locked.value()["dlPath"] = mods.string();
    ASSERT_TRUE(save_config(locked.env(), locked.value()).ok());
  }
  auto& list = call("list_local_mods", json::object());
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0]["name"], "demo_coupe");

  auto& hashed = call("hash_files", {{"paths", {(mods / mod.name).string()}}});
  ASSERT_TRUE(hashed.ok()) << hashed.error();
  EXPECT_EQ(hashed.value()[0]["sha256"], mod.sha256);

  auto& deleted = call("delete_files", {{"paths", {(mods / mod.name).string(), (dir_ / "data").string()}}});
  EXPECT_EQ(deleted.value(), json({{"deleted", 1}}));
  EXPECT_FALSE(fs::exists(mods / mod.name));
}

// Everything directly in a folder, name -> content ("<link>", "<folder>" for those).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) out[name] = "<link>";
    else if (e.is_directory()) out[name] = "<folder>";
    else out[name] = test::read_file(e.path());
  }
  return out;
}

TEST_F(DownloadCommands, NulNamesAndDigestsThatCannotBeCheckedAreRefusedAndTouchNothing) {
  const fs::path mods = dir_ / "mods";
  fs::create_directories(mods);
  test::write_file(mods / "keep.zip", "keep bytes");
  const auto before = snapshot(mods);
  struct Case {
    std::string name;
    json sha;
  } cases[] = {
      {std::string("keep.zip\0x", 10), nullptr},
      {std::string("keep.zip\0x", 10), std::string(64, 'a')},
      {"keep.zip", "   "},
      {"keep.zip", "\t\u3000"},
      {"keep.zip", std::string(63, 'a')},
      {"keep.zip", std::string(65, 'a')},
      {"keep.zip", std::string(64, 'g')},
      {"keep.zip", " " + std::string(63, 'a') + "x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.name).dump(-1, ' ', true) + " " + c.sha.dump());
    auto& r = call("dl_file", {{"url", "https://qel-site.example/files/keep.zip"},
                               {"dir", mods.string()},
                               {"name", c.name},
                               {"expectSha256", c.sha}});
    EXPECT_EQ(refusal(r), "参数无效");
    EXPECT_EQ(snapshot(mods), before);
  }
  EXPECT_TRUE(dir_.download_log().empty());
}

TEST_F(DownloadCommands, LinksPlantedInTheDownloadFolderAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links and FIFOs planted in the folder: Linux by nature here (Wine makes neither)";
#else
  if (!build::kDevSite) GTEST_SKIP() << "needs a build that may be pointed at the fake site";
  auto& site = test::FakeSite::shared();
  ASSERT_TRUE(site.ok());
  site.use_as_dev_site();
  site.reset();
  const auto& mod = site.mods().at(0);
  const std::string mod_path = mod.url.substr(mod.url.find("/api/"));
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "victim.bin", "outside bytes");
  const auto outside_before = snapshot(outside);

  struct Case {
    std::string suffix;  // what the link stands in for: "" is the target itself
    bool dangling;       // the link names an outside file that does not exist yet
    bool digest;
  } cases[] = {
      {".part", false, false},      {".part", false, true},     {".part", true, true},
      {".part.meta", false, false}, {".part.meta", true, true}, {".part.lock", false, true},
      {".part.lock", true, true},   {"", false, true},          {"", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(mod.name + c.suffix + (c.dangling ? " dangling" : "") + (c.digest ? " digest" : ""));
    const fs::path mods = dir_ / ("mods" + std::to_string(n++));
    fs::create_directories(mods);
    fs::create_symlink(outside / (c.dangling ? "made-by-download" : "victim.bin"), mods / (mod.name + c.suffix));
    json args = {{"url", mod.url}, {"dir", mods.string()}, {"name", mod.name}};
    if (c.digest) args["expectSha256"] = mod.sha256;
    EXPECT_EQ(refusal(call("dl_file", args)), "拒绝写入链接文件");
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_TRUE(fs::is_symlink(mods / (mod.name + c.suffix)));
    EXPECT_FALSE(fs::exists(mods / mod.name) && !fs::is_symlink(mods / mod.name));
  }
  for (const auto& r : site.requests()) EXPECT_NE(r["path"], mod_path);  // refused before any request

  // A FIFO where the part should be is refused too, without waiting for a writer.
  const fs::path mods = dir_ / "fifo";
  fs::create_directories(mods);
  ASSERT_EQ(::mkfifo((mods / (mod.name + ".part")).c_str(), 0600), 0);
  EXPECT_NE(refusal(call("dl_file", {{"url", mod.url}, {"dir", mods.string()}, {"name", mod.name}})), "(ok)");
  EXPECT_EQ(snapshot(outside), outside_before);
#endif
}

TEST_F(DownloadCommands, DeleteFilesWhileAnotherProcessSwapsASubfolderForALink) {
#ifdef _WIN32
  GTEST_SKIP()
      << "a forked child swapping a folder for a symbolic link: Linux by nature here (no fork, Wine makes no links)";
#else
  const fs::path mods = dir_ / "mods";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(mods / "sub");
  fs::create_directories(outside);
  // Many files, so that a check-then-delete gap would be hit many times over.
  std::vector<std::vector<std::string>> batches(10);
  for (int i = 0; i < 2000; ++i) {
    const std::string leaf = "f" + std::to_string(i) + ".zip";
    test::write_file(mods / "sub" / leaf, "inside");
    test::write_file(outside / leaf, "outside " + std::to_string(i));
    batches[i / 200].push_back((mods / "sub" / leaf).string());
  }
  const auto outside_before = snapshot(outside);
  fs::create_directory_symlink(outside, mods / "swap");
  set_download_folder(mods.string());

  // The other process exchanges "sub" (the real folder) and "swap" (the link) as fast as it
  // can, for a bounded time.
  const std::string a = (mods / "sub").string(), b = (mods / "swap").string(), t = (mods / "t").string();
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        ::rename(a.c_str(), t.c_str());
        ::rename(b.c_str(), a.c_str());
        ::rename(t.c_str(), b.c_str());
      }
    }
    ::_exit(0);
  }
  // The real folder, wherever the swapping has put it.
  auto real_folder = [&] {
    for (const char* name : {"sub", "swap", "t"})
      if (fs::is_directory(fs::symlink_status(mods / name))) return mods / name;
    return fs::path();
  };
  auto left_inside = [&] {
    std::error_code ec;
    std::ptrdiff_t n = 0;
    for (fs::directory_iterator it(real_folder(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  std::size_t deleted = 0;
  for (int round = 0; round < 50 && left_inside() > 0; ++round) {
    for (const auto& paths : batches)
      deleted += call("delete_files", {{"paths", paths}}).value().value("deleted", std::size_t{0});
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);

  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(left_inside(), static_cast<std::ptrdiff_t>(2000 - deleted));  // every deletion was inside
#endif
}

TEST_F(DownloadCommands, DeleteFilesNeverDeletesFromRelativeRootOrHomeHoldingFolders) {
#ifdef _WIN32
  // The home folder is the profile's known folder, which no variable moves; the temporary
  // folder lies below it, so each refused folder below holds the victims.
  const auto profile = platform::profile_dir();
  ASSERT_TRUE(profile);
  if (!path_is_inside(dir_.path(), *profile)) GTEST_SKIP() << "the temporary folder lies outside the profile here";
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  test::write_file(dir_ / "victim.zip", "below home");
  test::write_file(work / "victim.zip", "working folder");
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(work);
  std::string upper = profile->string();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

  const std::vector<std::string> paths = {(dir_ / "victim.zip").string(), (work / "victim.zip").string(), "victim.zip",
                                          ".\\victim.zip"};
  for (const std::string& folder :
       {profile->string(), upper, (*profile / "x" / "..").string(), profile->parent_path().string(),
        profile->root_path().string(), std::string("."), std::string(".\\"), std::string("\\")}) {
    SCOPED_TRACE(folder);
    set_download_folder(folder);
    EXPECT_EQ(call("delete_files", {{"paths", paths}}).value(), json({{"deleted", 0}}));
  }
  EXPECT_EQ(test::read_file(dir_ / "victim.zip"), "below home");
  EXPECT_EQ(test::read_file(work / "victim.zip"), "working folder");

  // A folder below home is an ordinary download folder.
  test::write_file(work / "old.zip", "old");
  set_download_folder(work.string());
  EXPECT_EQ(call("delete_files", {{"paths", {(work / "old.zip").string()}}}).value(), json({{"deleted", 1}}));
  fs::current_path(saved_cwd);
#else
  const fs::path home = dir_ / "home";
  const fs::path work = dir_ / "work";
  fs::create_directories(home / "mods");
  fs::create_directories(work);
  test::write_file(home / "victim.zip", "home");
  test::write_file(dir_ / "victim.zip", "parent of home");
  test::write_file(work / "victim.zip", "working folder");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  const fs::path saved_cwd = fs::current_path();
  ::setenv("HOME", home.c_str(), 1);
  fs::current_path(work);

  const std::vector<std::string> paths = {(home / "victim.zip").string(), (dir_ / "victim.zip").string(),
                                          (work / "victim.zip").string(), "victim.zip", "./victim.zip"};
  for (const std::string& folder : {dir_.path().string(), home.string(), (home / "mods" / "..").string(),
                                    std::string("."), std::string("./"), std::string("/"), std::string("//")}) {
    SCOPED_TRACE(folder);
    set_download_folder(folder);
    EXPECT_EQ(call("delete_files", {{"paths", paths}}).value(), json({{"deleted", 0}}));
  }
  EXPECT_EQ(test::read_file(home / "victim.zip"), "home");
  EXPECT_EQ(test::read_file(dir_ / "victim.zip"), "parent of home");
  EXPECT_EQ(test::read_file(work / "victim.zip"), "working folder");

  // A folder below home is an ordinary download folder.
  test::write_file(home / "mods" / "old.zip", "old");
  set_download_folder((home / "mods").string());
  EXPECT_EQ(call("delete_files", {{"paths", {(home / "mods" / "old.zip").string()}}}).value(), json({{"deleted", 1}}));

  fs::current_path(saved_cwd);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
#endif
}

}  // namespace
}  // namespace qel
