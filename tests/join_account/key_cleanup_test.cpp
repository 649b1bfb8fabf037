#include "join_account/key_cleanup.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

#include "core/file_helpers.hpp"
#include "core/foreign_protection_support.hpp"
#include "core/private_file.hpp"
#include "join_account/account_fixture.hpp"
#include "platform/file_info.hpp"
#include "platform/links_support.hpp"
#include "platform/wine_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qel::testing::read_file;
using qel::testing::write_file;

const std::string kLauncherKey = "Launcher_key_0123456789";

std::string digest_base64(const std::string& bytes) {
  const std::string hex = sha256_hex(bytes);
  std::string raw;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return base64_encode(raw);
}

class KeyCleanupTest : public test::AccountFixture {
 public:
  void SetUp() override {
    AccountFixture::SetUp();
    work = tmp.path() / "work";
    fs::create_directories(work);
    key_path = work / "key";
  }
  KeyCleanupEnv cleanup_env() {
    KeyCleanupEnv e;
    e.account = env();
    e.launcher_running = [this]() -> Result<bool> {
      if (launcher_scan_fails) return fail("scan failed");
      return launcher_running.load();
    };
    return e;
  }
  json cleanup_record() {
    auto plain = env().unprotect(read_file(cleanup_record_path(record_path())));
    return plain ? json::parse(*plain) : json();
  }
  Result<bool> cleanup() { return cleanup_launcher_key_file(cleanup_env(), key_path, record_path(), scope()); }
  Status register_key(const std::string& bytes) {
    return register_launcher_key_cleanup(cleanup_env(), key_path, record_path(), scope(), bytes);
  }

  fs::path work;
  fs::path key_path;
  std::atomic<bool> launcher_running{false};
  bool launcher_scan_fails = false;
};

TEST_F(KeyCleanupTest, RegisteredFileIsDeletedOnlyWhileItIsExactlyTheSame) {
  write_file(key_path, kLauncherKey + "\n");
  ASSERT_TRUE(register_key(kLauncherKey + "\n"));
  const json record = cleanup_record();
  EXPECT_EQ(record["path"], key_path.string());
  EXPECT_EQ(record["scope"], scope());
  EXPECT_EQ(record["hash"], digest_base64(kLauncherKey + "\n")) << "the digest covers the untrimmed bytes";
  EXPECT_EQ(read_file(cleanup_record_path(record_path())).find(kLauncherKey), std::string::npos);
  EXPECT_EQ(cleanup_record_path(record_path()).filename().string(),
            record_path().filename().string().substr(0, 64) + ".dpapi.runtime-owner");

  // A second registration of the same file and bytes writes nothing.
  const std::string sealed = read_file(cleanup_record_path(record_path()));
  ASSERT_TRUE(register_key(kLauncherKey + "\n"));
  EXPECT_EQ(read_file(cleanup_record_path(record_path())), sealed);

  struct Case {
    const char* what;
    std::function<void(KeyCleanupTest&)> change;
  };
  const std::vector<Case> kept = {
      {"rewritten by the launcher", [](KeyCleanupTest& t) { write_file(t.key_path, "Another_key_123456\n"); }},
      {"the trimmed key only", [](KeyCleanupTest& t) { write_file(t.key_path, kLauncherKey); }},
      {"replaced by a new file with the same bytes",
       [](KeyCleanupTest& t) {
         fs::remove(t.key_path);
         write_file(t.work / "spacer", "x");
         write_file(t.key_path, kLauncherKey + "\n");
       }},
      {"record of another scope", [](KeyCleanupTest& t) { t.set_config("launcherWorkingDir", t.tmp.path().string()); }},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.what);
    const fs::path account_record = record_path();
    c.change(*this);
    auto deleted = cleanup_launcher_key_file(cleanup_env(), key_path, account_record, scope());
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(deleted.value());
    EXPECT_TRUE(fs::exists(key_path));
    EXPECT_TRUE(fs::exists(cleanup_record_path(account_record)));
    set_config("launcherWorkingDir", "");
    write_file(key_path, kLauncherKey + "\n");
    fs::remove(key_path);
    write_file(key_path, kLauncherKey + "\n");
    ASSERT_TRUE(register_key(kLauncherKey + "\n"));
  }

  auto deleted = cleanup();
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted.value());
  EXPECT_FALSE(fs::exists(key_path));
  EXPECT_FALSE(fs::exists(cleanup_record_path(record_path())));
  // Nothing registered: nothing to do.
  write_file(key_path, kLauncherKey);
  EXPECT_FALSE(cleanup().value());
}

TEST_F(KeyCleanupTest, UnreadableOrForeignCleanupRecordsKeepTheFile) {
  write_file(key_path, kLauncherKey);
  ASSERT_TRUE(register_key(kLauncherKey));
  const fs::path owner = cleanup_record_path(record_path());
  const std::string sealed = read_file(owner);
  const fs::path foreign_key = tmp.path() / "foreign.key";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"over 16384 bytes", sealed + std::string(16385 - sealed.size(), '=')},
      {"protected for another user", testing::protect_for_other_user(*env().unprotect(sealed), foreign_key)},
      {"not protected at all", *env().unprotect(sealed)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    write_file(owner, bytes);
    auto deleted = cleanup();
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(deleted.value());
    EXPECT_EQ(read_file(key_path), kLauncherKey);
  }
}

TEST_F(KeyCleanupTest, LinksAreNeverFollowedOrDeleted) {
  QEL_SKIP_WITHOUT_LINKS();
  write_file(tmp.path() / "outside", kLauncherKey);
  fs::create_symlink(tmp.path() / "outside", key_path);
  auto st = register_key(kLauncherKey);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "官方运行授权被占用或无法读取，未清理文件");
  // Nor is a launcher started through one, nor does a join take one over.
  auto renewed = renew_launcher_key_file(cleanup_env(), work);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error(), "凭据文件不能是重解析链接");
  launcher_running = true;
  auto taken = launcher_authorization_context(
      cleanup_env(), BeamMpAuthorization{kLauncherKey, "Driver", scope(), 1, true}, work, LauncherRun::AlreadyRunning);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "无法核对官方授权文件，请检查工作目录权限");
  EXPECT_TRUE(fs::is_symlink(key_path));
  EXPECT_EQ(read_file(tmp.path() / "outside"), kLauncherKey);
}

// Before a launcher starts, its key file is put in a new owner-only file: same bytes, same
// modification time (so a key the launcher did not rotate still reads as not rotated).
TEST_F(KeyCleanupTest, AKeyFileFromBeforeTheStartIsRenewedAsAnOwnerOnlyFile) {
  const std::string bytes = kLauncherKey + "\n";
  write_file(key_path, bytes);
#ifndef _WIN32
  fs::permissions(key_path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
  const auto old_time = fs::last_write_time(key_path) - std::chrono::hours(30);
  fs::last_write_time(key_path, old_time);
  auto identity = [&] {
    std::error_code ec;
    const platform::FileHandle file = platform::open_for_reading(key_path, ec);
    return ec ? 0 : platform::status_of_handle(file, ec).inode;
  };
  const auto before = identity();
  auto renewed = renew_launcher_key_file(cleanup_env(), work);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(read_file(key_path), bytes);
  EXPECT_EQ(fs::last_write_time(key_path), old_time);
  EXPECT_NE(identity(), before) << "a new file, not the one that was there";
#ifndef _WIN32
  EXPECT_EQ(fs::status(key_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

  // No key file: nothing to do, nothing made.
  fs::remove(key_path);
  ASSERT_TRUE(renew_launcher_key_file(cleanup_env(), work));
  EXPECT_FALSE(fs::exists(key_path));
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 0);
}

// Before a launcher starts, and when a join finds it already running, its key file is put in a
// new file. A file an earlier join registered for clean-up stays registered as the new one, and
// goes once game and launcher have stopped; a file never registered, or rewritten by the launcher
// since its registration, is still kept.
TEST_F(KeyCleanupTest, ARenewedKeyFileKeepsItsCleanUpRegistration) {
  launcher_running = true;  // the launcher runs: nothing is cleaned up before the renewal
  const BeamMpAuthorization login{kLauncherKey, "Driver", scope(), 1000, true};
  auto identity = [&] {
    std::error_code ec;
    const platform::FileHandle file = platform::open_for_reading(key_path, ec);
    return ec ? 0 : platform::status_of_handle(file, ec).inode;
  };
  struct Renewal {
    const char* what;
    std::function<Status(KeyCleanupTest&)> renew;
  };
  const std::vector<Renewal> renewals = {
      {"join beside a running launcher",
       [&](KeyCleanupTest& t) -> Status {
         auto context = launcher_authorization_context(t.cleanup_env(), login, t.work, LauncherRun::AlreadyRunning);
         if (!context) return context.take_error();
         return {};
       }},
      {"before a launcher start",
       [](KeyCleanupTest& t) -> Status {
         auto renewed = renew_launcher_key_file(t.cleanup_env(), t.work);
         if (!renewed) return renewed.take_error();
         return {};
       }},
  };
  struct Registration {
    const char* what;
    std::optional<std::string> registered;  // the bytes registered, if any
    bool deleted;
  };
  const std::vector<Registration> registrations = {
      {"registered", kLauncherKey + "\n", true},
      {"never registered", std::nullopt, false},
      {"rewritten by the launcher since", "Earlier_key_0123456789\n", false},
  };
  for (const auto& renewal : renewals) {
    for (const auto& registration : registrations) {
      SCOPED_TRACE(std::string(renewal.what) + ", " + registration.what);
      fs::remove(cleanup_record_path(record_path()));
      const std::string bytes = kLauncherKey + "\n";
      if (registration.registered) {
        write_file(key_path, *registration.registered);
        ASSERT_TRUE(register_key(*registration.registered));
      }
      // (Wine dates a file's creation by its last change: the registered file is not touched.)
      if (registration.registered != bytes) write_file(key_path, bytes);
      const auto before = identity();
      auto renewed = renewal.renew(*this);
      ASSERT_TRUE(renewed) << renewed.error();
      ASSERT_NE(identity(), before) << "renewed";
      ASSERT_EQ(read_file(key_path), bytes);
      auto deleted = cleanup();
      ASSERT_TRUE(deleted) << deleted.error();
      EXPECT_EQ(deleted.value(), registration.deleted);
      EXPECT_EQ(fs::exists(key_path), !registration.deleted);
      EXPECT_EQ(fs::exists(cleanup_record_path(record_path())), registration.registered && !registration.deleted)
          << "a record that no longer matches stays with the file it names";
    }
  }
}

TEST_F(KeyCleanupTest, StoppedMeansBothScansAnsweredNothingRuns) {
  struct Case {
    bool game;
    bool launcher;
    bool scan_fails;
    bool stopped;
  };
  for (const auto& c : std::vector<Case>{{false, false, false, true},
                                         {true, false, false, false},
                                         {false, true, false, false},
                                         {false, false, true, false}}) {
    game_running = c.game;
    launcher_running = c.launcher;
    launcher_scan_fails = c.scan_fails;
    EXPECT_EQ(game_and_launcher_stopped(cleanup_env()), c.stopped);
  }
}

// A clock the test owns: every sleep is noted and moves it on at once.
struct VirtualTime {
  std::mutex m;
  std::chrono::steady_clock::time_point now{};
  std::vector<long> sleeps;  // seconds
  std::vector<std::thread> tasks;
  std::function<void()> on_sleep;
  CleanupTiming timing() {
    CleanupTiming t;
    t.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(m);
      tasks.emplace_back(std::move(task));
    };
    t.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(m);
        now += d;
        sleeps.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      }
      if (on_sleep) on_sleep();
      std::this_thread::yield();
    };
    return t;
  }
  // Until every task has ended, those that tasks started included.
  void join() {
    while (true) {
      std::thread task;
      {
        std::lock_guard lock(m);
        if (tasks.empty()) return;
        task = std::move(tasks.back());
        tasks.pop_back();
      }
      task.join();
    }
  }
};

TEST_F(KeyCleanupTest, MonitorDeletesAfterTwoStoppedAnswersAndHoldsAtMostEight) {
  VirtualTime time;
  // Running for the first three polls, then stopped.
  game_running = true;
  std::atomic<int> polls{0};
  // No task gets past its first wait before all nine registrations were tried, so none can
  // finish and free its place early.
  std::promise<void> registered;
  std::shared_future<void> all_registered = registered.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release{registered};
  time.on_sleep = [&] {
    all_registered.wait();
    if (++polls == 3) game_running = false;
  };
  KeyCleanupMonitor monitor(cleanup_env(), time.timing());
  write_file(key_path, kLauncherKey);
  ASSERT_TRUE(register_key(kLauncherKey));
  LauncherAuthorizationContext context;
  context.key_path = key_path;
  context.record_path = record_path();
  context.scope = scope();
  ASSERT_TRUE(monitor.monitor_runtime_authorization(context));
  ASSERT_TRUE(monitor.monitor_runtime_authorization(context)) << "the same file again only updates its entry";
  EXPECT_EQ(monitor.entries(), 1u);
  for (int i = 1; i < 8; ++i) {
    LauncherAuthorizationContext other = context;
    other.key_path = work / ("key" + std::to_string(i));
    ASSERT_TRUE(monitor.monitor_runtime_authorization(other));
  }
  LauncherAuthorizationContext ninth = context;
  ninth.key_path = work / "key9";
  auto full = monitor.monitor_runtime_authorization(ninth);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "运行授权监测达到上限，保留受限权限的官方文件，稍后重试清理");
  EXPECT_EQ(time.tasks.size(), 8u);

  registered.set_value();
  time.join();
  EXPECT_FALSE(fs::exists(key_path));
  EXPECT_EQ(monitor.entries(), 0u);
  // Looks come 5 s apart; tasks cleaning up at the same moment may find the shared record busy
  // and try again 20 s later.
  for (long s : time.sleeps) EXPECT_TRUE(s == 5 || s == 20) << s;
}

TEST_F(KeyCleanupTest, TheTaskDeletesOnlyAfterTwoStoppedAnswersFiveSecondsApart) {
  // One answer per look at game and launcher, in order; "R" running, "S" stopped.
  struct Case {
    const char* answers;
    bool rewritten_after_registration;
    bool deleted;
    long seconds;  // virtual time when the task ended
  };
  const std::vector<Case> cases = {
      {"SS", false, true, 10},
      {"SRSS", false, true, 20},
      {"RSRSS", false, true, 25},
      {"SS", true, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    fs::remove(key_path);
    write_file(key_path, kLauncherKey);
    ASSERT_TRUE(register_key(kLauncherKey));
    if (c.rewritten_after_registration) write_file(key_path, "Launcher_key_rewritten_42");

    VirtualTime time;
    std::atomic<std::size_t> looked{0};
    KeyCleanupEnv scripted = cleanup_env();
    const std::string answers = c.answers;
    // Past the script the game is stopped: the count of looks tells how many the task took.
    scripted.account.game_process_running = [&looked, answers]() -> Result<bool> {
      const std::size_t i = looked++;
      return i < answers.size() && answers[i] == 'R';
    };
    KeyCleanupMonitor monitor(scripted, time.timing());
    LauncherAuthorizationContext context;
    context.key_path = key_path;
    context.record_path = record_path();
    context.scope = scope();
    ASSERT_TRUE(monitor.monitor_runtime_authorization(context));
    time.join();
    EXPECT_EQ(looked.load(), answers.size());
    EXPECT_EQ(fs::exists(key_path), !c.deleted);
    EXPECT_EQ(monitor.entries(), 0u) << "the task ends and removes its entry either way";
    EXPECT_EQ(time.now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(c.seconds));
    for (long s : time.sleeps) EXPECT_EQ(s, 5);
  }
}

// A clean-up that keeps failing is tried again every 20 s (after game and launcher are seen
// stopped twice again), past any day, until the key file is gone; and failing clean-ups leave
// the monitor's places to new joins' key files.
TEST_F(KeyCleanupTest, AFailingCleanUpIsRetriedWithoutLimitAndLeavesItsPlaceFree) {
  VirtualTime time;
  // The tasks run when the test says, on its own thread; the retry task runs on its own.
  std::deque<std::function<void()>> queued;
  CleanupTiming timing = time.timing();
  timing.spawn = [&](std::function<void()> task) {
    std::lock_guard lock(time.m);
    queued.push_back(std::move(task));
  };
  auto next_queued = [&] {
    std::lock_guard lock(time.m);
    auto task = std::move(queued.front());
    queued.pop_front();
    return task;
  };
  KeyCleanupMonitor monitor(cleanup_env(), timing);
  // A clean-up record that is a folder cannot be checked: every attempt fails.
  fs::create_directories(cleanup_record_path(record_path()));
  LauncherAuthorizationContext context;
  context.record_path = record_path();
  context.scope = scope();
  auto watch = [&](const std::string& name) {
    context.key_path = work / name;
    write_file(context.key_path, kLauncherKey);
    return monitor.monitor_runtime_authorization(context);
  };
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(watch("key" + std::to_string(i)));
  ASSERT_FALSE(watch("key8")) << "eight files are watched";
  ASSERT_EQ(queued.size(), 8u);
  for (int i = 0; i < 8; ++i) next_queued()();  // each fails once and hands its file on
  ASSERT_EQ(queued.size(), 1u) << "one task retries every failed clean-up";
  auto retries = next_queued();
  for (int i = 8; i < 16; ++i) EXPECT_TRUE(watch("key" + std::to_string(i))) << "the places are free again";
  EXPECT_EQ(monitor.entries(), 16u);

  // A day and more later the failure goes away: the next attempt deletes the file.
  const auto fixed_after = std::chrono::hours(25);
  bool fixed = false;
  time.on_sleep = [&] {
    if (fixed || time.now - std::chrono::steady_clock::time_point{} < fixed_after) return;  // this thread's own clock
    fixed = true;
    fs::remove_all(cleanup_record_path(record_path()));
    ASSERT_TRUE(register_launcher_key_cleanup(cleanup_env(), work / "key0", record_path(), scope(), kLauncherKey));
  };
  std::thread retrying(retries);
  retrying.join();
  EXPECT_TRUE(fixed);
  EXPECT_FALSE(fs::exists(work / "key0")) << "the key file does not stay behind";
  EXPECT_EQ(monitor.entries(), 8u) << "only the new joins' files are still watched";
  std::size_t twenty = 0;
  for (long s : time.sleeps) {
    EXPECT_TRUE(s == 5 || s == 20) << s;
    twenty += s == 20;
  }
  EXPECT_GE(twenty, 24u * 3600 / 30) << "tried again every 20 s (after two looks) for more than a day";
}

TEST(FileIdentityText, FiveNumbersThatChangeWithTheFile) {
  qel::testing::TempDir dir;
  const fs::path p = dir / "key";
  auto identity = [&] {
    std::error_code ec;
    platform::FileHandle f = platform::open_for_reading(p, ec);
    EXPECT_FALSE(ec);
    auto id = file_identity_string(f);
    EXPECT_TRUE(id);
    return id ? id.value() : std::string();
  };
  write_file(p, "one");
  const std::string first = identity();
  EXPECT_TRUE(std::regex_match(first, std::regex("\\d+:\\d+:\\d+:\\d+:\\d+")));
  write_file(p, "rewritten in place");
  if (qel::testing::under_wine()) {
    std::cout << "[   NOTE   ] Wine gives a file's inode change time as its creation time: the rewrite in "
                 "place is not checked there\n";
  } else {
    EXPECT_EQ(identity(), first);
  }
  // A new file under the same name is another file.
  fs::remove(p);
  write_file(dir / "other", "takes the freed inode");
  write_file(p, "one");
  EXPECT_NE(identity(), first);
}

}  // namespace
}  // namespace qel
