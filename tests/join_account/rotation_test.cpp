/*
 * Checks how a join follows the BeamMP launcher's key file: launcher_authorization_context takes
 * the starting point, and collect_rotated_authorization picks up a key written there since. The
 * fixture puts one login in the record and the cache and builds by hand the context a join would
 * hold. A test then writes the key file, adjusts the status or the game state, calls collect() and
 * reads the outcome back from the warning, context, record, cache and monitor. These are fixture
 * members, so a second collection in the same test starts from what the first one left.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include "core/private_file.hpp"
#include "join_account/account_fixture.hpp"
#include "join_account/key_cleanup.hpp"
#include "platform/child_process.hpp"
#include "platform/file_info.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qel::testing::read_file;
using qel::testing::write_file;

// Both keys are made of letters, digits and underscores and have 19 and 20 characters, clear of
// the 7-character key and the key with a dot that a case below expects to be refused.
const std::string kJoinKey = "Join_key_0123456789";
const std::string kRotated = "Rotated_key_ABCDEFGH";

// The file's identity (inode or file index); 0 when there is none.
std::uint64_t file_index(const fs::path& p) {
  // A missing file gives 0 both before and after a call, so the tests compare two indexes only
  // where a file is known to be there.
  std::error_code ec;
  const platform::FileHandle file = platform::open_for_reading(p, ec);
  return ec ? 0 : platform::status_of_handle(file, ec).inode;
}

// Waits for a state another process brings about; false after 20 s (a hang fails the test).
bool wait_until(const std::function<bool()>& done) {
  // The steady clock does not move when the system time is set. The deadline is looked at only
  // after done() has said no, so the state is checked at least once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The members are public because the case tables below reach them through a RotationTest
// reference, which protected access would not allow from the class TEST_F derives.
class RotationTest : public test::AccountFixture {
 public:
  // Also called again in the middle of a test to go back to the starting login. It resets the
  // record, the cache, the context and the status, but not warning, spawned or monitor.
  void SetUp() override {
    AccountFixture::SetUp();
    game_root = tmp.path() / "game";
    work = tmp.path() / "work";
    fs::create_directories(work);
    // The record, the cache and the context below hold the same login with the same time of 1000,
    // so a later difference in one of them comes from the code under test.
    ASSERT_TRUE(save_beammp_account_record(env(), BeamMpAuthorization{kJoinKey, "Driver", scope(), 1000, true}));
    cache->replace(BeamMpAuthorization{kJoinKey, "Driver", scope(), 1000, true});
    LauncherAuthorizationContext c;
    c.key = kJoinKey;
    c.expected_username = "Driver";
    c.scope = scope();
    c.verified_at_ms = 1000;
    c.saved = true;
    c.record_path = record_path();
    c.key_path = work / "key";
    // The join is taken to have begun with its own key in the file. No key file is written here;
    // each test puts down the one it needs.
    c.start_content = kJoinKey;
    rotation = c;
    // The name differs from the context's "Driver" only in its first letter's case, and the tests
    // that expect a collection leave it so.
    status = {{"id", "req-1"}, {"authSent", true}, {"gameUsername", "driver"}};
    game_running = true;  // a running game keeps the key file for the monitor
  }

  RotationEnv rotation_env() {
    RotationEnv e;
    e.cleanup.account = env();
    // With the launcher reported as stopped, game_running is left to decide between a file that is
    // watched and one that is deleted at once.
    e.cleanup.launcher_running = []() -> Result<bool> { return false; };
    // The status is read through this when the callback runs, so a test may change it up to the
    // moment it calls collect(). Another root gets null, the same as no status file.
    e.read_join_status = [this](const fs::path& root) { return root == game_root ? status : json(nullptr); };
    e.monitor = &monitor;
    return e;
  }
  void collect() {
    // The results come back through warning and rotation, so the target has to refer to these
    // members and not to copies of them.
    collect_rotated_authorization(rotation_env(), RotationTarget{"req-1", game_root, warning, rotation});
  }

  fs::path game_root;
  fs::path work;
  json status;
  std::string warning = "earlier warning";
  std::optional<LauncherAuthorizationContext> rotation;
  // Tasks are noted, never run: these tests look at one collection.
  std::vector<std::function<void()>> spawned;
  // Declared after spawned and therefore destroyed before it, since the first callback pushes into
  // that vector. The second callback returns at once instead of sleeping.
  KeyCleanupMonitor monitor{KeyCleanupEnv{}, CleanupTiming{[this](std::function<void()> t) { spawned.push_back(t); },
                                                           [](std::chrono::milliseconds) {}}};
};

// The starting point of a join's collection, as the hand-over takes it for the saved login
// (without one it takes none). Beside a launcher that was already running the key file is also
// replaced by a new file with the same bytes; one the join has just started keeps its file.
TEST_F(RotationTest, LauncherAuthorizationContextStartsFromTheKeyFileAsFound) {
  game_running = false;
  // This callback gives the same answer in both passes below, so the LauncherRun argument alone
  // accounts for the difference between them.
  KeyCleanupEnv cleanup{env(), []() -> Result<bool> { return false; }};
  const auto login = current_beammp_authorization(env());
  ASSERT_TRUE(login);
  const fs::path wd = tmp.path() / "wd";
  fs::create_directories(wd);
  struct Case {
    const char* what;
    std::function<void()> place;
    std::optional<std::string> start;  // nothing: no file
  } cases[] = {
      {"no key file", [] {}, std::nullopt},
      {"a key file", [&] { write_file(wd / "key", "Launcher_key_1234"); }, "Launcher_key_1234"},
      {"a key file over the cap is read up to it", [&] { write_file(wd / "key", std::string(3000, 'k')); },
       std::string(kKeyFileReadCap, 'k')},
  };
  for (const LauncherRun run : {LauncherRun::AlreadyRunning, LauncherRun::JustStarted}) {
    const bool renewed = run == LauncherRun::AlreadyRunning;
    SCOPED_TRACE(renewed ? "launcher already running" : "launcher just started");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Clears what the case before left; otherwise "no key file" in the second pass would find
      // the 3000-byte file of the first.
      fs::remove_all(wd / "key");
      c.place();
      // Taken before the call, because a replaced file must keep all of its bytes: the 3000-byte
      // file stays whole although start_content stops at kKeyFileReadCap.
      const std::string whole = c.start ? read_file(wd / "key") : "";
      const auto before = file_index(wd / "key");
      auto context = launcher_authorization_context(cleanup, *login, wd, run);
      ASSERT_TRUE(context) << context.error();
      EXPECT_EQ(context->start_content, c.start);
      EXPECT_EQ(context->key, kJoinKey);
      EXPECT_EQ(context->expected_username, "Driver");
      EXPECT_EQ(context->scope, scope());
      EXPECT_EQ(context->record_path, record_path());
      EXPECT_EQ(context->key_path, wd / "key");
      EXPECT_FALSE(context->collected_content);
      if (c.start) {
        EXPECT_MODE(wd / "key", 0600u);
        EXPECT_EQ(read_file(wd / "key"), whole);
        // For JustStarted renewed is false, so the index has to be unchanged, while the mode check
        // above applies to both passes.
        EXPECT_EQ(file_index(wd / "key") != before, renewed);
      }
    }
  }

  // What is not a plain file is neither read nor replaced.
  struct NotAFile {
    const char* what;
    std::function<void()> place;
    std::function<bool()> still_there;
  };
  std::vector<NotAFile> not_files = {
      {"a folder", [&] { fs::create_directories(wd / "key"); }, [&] { return fs::is_directory(wd / "key"); }},
  };
#ifndef _WIN32
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so code
  // that simply opened the path would hang. The check afterwards looks at the type without opening
  // it.
  not_files.push_back({"a FIFO", [&] { ASSERT_EQ(::mkfifo((wd / "key").c_str(), 0644), 0); },
                       [&] { return fs::is_fifo(fs::symlink_status(wd / "key")); }});
#endif
  for (const auto& c : not_files) {
    SCOPED_TRACE(c.what);
    fs::remove_all(wd / "key");
    c.place();
    auto unreadable = launcher_authorization_context(cleanup, *login, wd, LauncherRun::AlreadyRunning);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "无法核对官方授权文件，请检查工作目录权限");
    EXPECT_TRUE(c.still_there());
  }
}

// The player opened BeamMP before the join, and its key file, readable by others as the
// launcher leaves it, is open in another program since. The launcher rewrites its key file by
// its path: after the join, its next key never reaches that program.
TEST_F(RotationTest, AKeyFileOpenBeforeTheJoinNeverShowsTheLaunchersNextKey) {
  KeyCleanupEnv cleanup{env(), []() -> Result<bool> { return true; }};
  const auto login = current_beammp_authorization(env());
  ASSERT_TRUE(login);
  const std::string earlier = "Earlier_key_0123456789";
  write_file(work / "key", earlier);
#ifdef _WIN32
  // Windows replaces no file another program holds open: the join stops there, the file as it
  // was, and goes on once that program has let go of it.
  const HANDLE held = ::CreateFileW((work / "key").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  // The handle shares reading and writing but not deletion, which is what keeps Windows from
  // replacing the file while it is held.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto before = file_index(work / "key");
  auto refused = launcher_authorization_context(cleanup, *login, work, LauncherRun::AlreadyRunning);
  ::CloseHandle(held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法替换保存文件，原数据已保留，请检查权限或文件占用");
  EXPECT_EQ(read_file(work / "key"), earlier);
  EXPECT_EQ(file_index(work / "key"), before);
  auto context = launcher_authorization_context(cleanup, *login, work, LauncherRun::AlreadyRunning);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->start_content, earlier);
  EXPECT_NE(file_index(work / "key"), before);
#else
  fs::permissions(work / "key",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The stand-in launcher, started by hand in its working folder.
  const fs::path install = tmp.path() / "opened-by-hand";
  fs::create_directories(install);
  fs::copy_file(fs::path(QEL_BINARY_DIR) / "tests/fakes/qel_fake_launcher", install / "BeamMP-Launcher");
  auto launcher = platform::start_program(install / "BeamMP-Launcher", work);
  ASSERT_TRUE(launcher) << launcher.error();
  // Tells the launcher to exit and waits for it on every way out of the test, a failed ASSERT
  // included. It is declared after launcher, so it runs while the program object it refers to
  // still exists.
  struct Ends {
    const fs::path& work;
    platform::StartedProgram& program;
    ~Ends() {
      write_file(work / "fake-launcher.json", R"({"exit":true})");
      EXPECT_TRUE(platform::program_ended_within(program, std::chrono::seconds(20)));
    }
  } ends{work, *launcher};
  // The launcher has to be up before the key file is opened and replaced, as in a join beside a
  // running one.
  ASSERT_TRUE(wait_until([&] { return fs::exists(work / "fake-launcher-seen.txt"); }));
  // The descriptor stays with the file it opened, whatever the path leads to later. It plays the
  // other program's part.
  const int held = ::open((work / "key").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  auto context = launcher_authorization_context(cleanup, *login, work, LauncherRun::AlreadyRunning);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->start_content, earlier);
  write_file(work / "fake-launcher.json", json{{"rotateKey", kRotated}}.dump());
  ASSERT_TRUE(wait_until([&] { return read_file(work / "key") == kRotated; }));
  // 63 bytes are more than either key needs. The old file must still give the 22 bytes of the
  // earlier key; had the launcher written into that same file, the 20 bytes of kRotated would
  // show.
  char seen[64] = {};
  const ssize_t n = ::pread(held, seen, sizeof seen - 1, 0);
  ::close(held);
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(seen, static_cast<std::size_t>(n)), earlier)
      << "the launcher's next key reached a file opened before the join";
  EXPECT_MODE(work / "key", 0600u);
#endif
}

// Follows one new key to each place that must learn of it. The line end is not part of the key: 20
// characters are stored as the key, while collected_content keeps the 22 bytes as found.
TEST_F(RotationTest, RotatedKeyReachesRecordCacheContextAndTheCleanUpRegister) {
  write_file(work / "key", kRotated + "\r\n");
  fs::permissions(work / "key",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  collect();
  EXPECT_EQ(warning, "");
  EXPECT_EQ(rotation->key, kRotated);
  EXPECT_FALSE(rotation->start_content);
  EXPECT_EQ(rotation->collected_content, kRotated + "\r\n");
  EXPECT_MODE(work / "key", 0600u) << "restricted to its owner";
  auto on_record = load_beammp_account_record(env(), record_path(), scope(), scope());
  ASSERT_TRUE(on_record);
  EXPECT_EQ(on_record->key, kRotated);
  // The login's own spelling is kept, not the "driver" of the status.
  EXPECT_EQ(on_record->username, "Driver");
  EXPECT_EQ(cache->cached_for(scope())->key, kRotated);
  EXPECT_TRUE(fs::exists(cleanup_record_path(record_path())));
  // Loading the record gives the new key back, yet its text must not stand readable in the file.
  EXPECT_EQ(read_file(record_path()).find(kRotated), std::string::npos);
  EXPECT_EQ(monitor.entries(), 1u) << "the game still runs: the file is watched";
  EXPECT_EQ(spawned.size(), 1u);

  // The next poll sees the same file: the record is not rewritten.
  const std::string record = read_file(record_path());
  collect();
  EXPECT_EQ(warning, "");
  EXPECT_EQ(read_file(record_path()), record);
}

TEST_F(RotationTest, NothingIsCollectedInTheseCases) {
  struct Case {
    const char* what;
    std::function<void(RotationTest&)> arrange;
    std::string warning;  // after the collection
  };
  // Three outcomes for the warning: left alone when the status does not speak for this join,
  // cleared when there is nothing to complain of, replaced when the key is malformed. SetUp does
  // not reset warning, so the cases that expect "earlier warning" must come before the first one
  // that clears it.
  const std::vector<Case> cases = {
      {"another join's status", [](RotationTest& t) { t.status["id"] = "req-2"; }, "earlier warning"},
      {"no status file", [](RotationTest& t) { t.status = nullptr; }, "earlier warning"},
      {"key not sent and another user in game",
       [](RotationTest& t) {
         t.status["authSent"] = false;
         t.status["gameUsername"] = "Other";
       },
       "earlier warning"},
      {"no key file", [](RotationTest& t) { fs::remove(t.work / "key"); }, ""},
      {"a newer login on record",
       [](RotationTest& t) {
         // 5000 is later than the context's 1000, so the record must win over the key found in the
         // file.
         ASSERT_TRUE(save_beammp_account_record(
             t.env(), BeamMpAuthorization{"Newer_key_1234", "Driver", t.scope(), 5000, true}));
       },
       ""},
      {"another user's login on record",
       [](RotationTest& t) {
         // The time of 10 is older than the context's 1000, so here the different user, not the
         // age, protects the record.
         ASSERT_TRUE(
             save_beammp_account_record(t.env(), BeamMpAuthorization{"Other_key_1234", "Other", t.scope(), 10, true}));
       },
       ""},
      {"a key of 7 characters", [](RotationTest& t) { write_file(t.work / "key", "Abc1234"); }, "官方授权格式异常"},
      {"a key with a dot", [](RotationTest& t) { write_file(t.work / "key", "Abc.12345"); }, "官方授权格式异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Written before arrange, which may then remove the file or overwrite it with a malformed key.
    write_file(work / "key", kRotated);
    c.arrange(*this);
    // Read after arrange, so that a login the case itself saved counts as the state to be kept.
    const std::string record = fs::exists(record_path()) ? read_file(record_path()) : "";
    collect();
    EXPECT_EQ(warning, c.warning);
    EXPECT_EQ(rotation->key, kJoinKey);
    EXPECT_EQ(read_file(record_path()), record);
    EXPECT_FALSE(fs::exists(cleanup_record_path(record_path())));
  }
}

TEST_F(RotationTest, UnsavedLoginsReachOnlyTheCacheAndStoppedGamesLoseTheFile) {
  rotation->saved = false;
  // SetUp saved a record under the join key. It must stay as it is even though the cache moves on
  // to the new key.
  const std::string record = read_file(record_path());
  game_running = false;
  write_file(work / "key", kRotated);
  collect();
  EXPECT_EQ(warning, "");
  EXPECT_EQ(read_file(record_path()), record) << "no record for a login of this process only";
  EXPECT_EQ(cache->cached_for(scope())->key, kRotated);
  EXPECT_FALSE(fs::exists(work / "key")) << "game and launcher stopped: deleted at once";
  EXPECT_FALSE(fs::exists(cleanup_record_path(record_path())));
  EXPECT_FALSE(rotation->collected_content);
  EXPECT_EQ(monitor.entries(), 0u);
}

TEST_F(RotationTest, AFullMonitorBecomesTheWarning) {
  // Eight different paths, other0 to other7, are accepted. The file of the collection below would
  // be the ninth, and it has to stay on disk when the monitor turns it down.
  for (int i = 0; i < 8; ++i) {
    LauncherAuthorizationContext other = *rotation;
    other.key_path = work / ("other" + std::to_string(i));
    ASSERT_TRUE(monitor.monitor_runtime_authorization(other));
  }
  write_file(work / "key", kRotated);
  collect();
  EXPECT_EQ(warning, "运行授权监测达到上限，保留受限权限的官方文件，稍后重试清理");
  EXPECT_TRUE(fs::exists(work / "key"));
}

}  // namespace
}  // namespace qel
