#include <gtest/gtest.h>

#include "core/private_file.hpp"
#include "join_account/account_fixture.hpp"
#include "join_account/key_cleanup.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qel::testing::read_file;
using qel::testing::write_file;

const std::string kJoinKey = "Join_key_0123456789";
const std::string kRotated = "Rotated_key_ABCDEFGH";

class RotationTest : public test::AccountFixture {
 public:
  void SetUp() override {
    AccountFixture::SetUp();
    game_root = tmp.path() / "game";
    work = tmp.path() / "work";
    fs::create_directories(work);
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
    c.start_content = kJoinKey;
    rotation = c;
    status = {{"id", "req-1"}, {"authSent", true}, {"gameUsername", "driver"}};
    game_running = true;  // a running game keeps the key file for the monitor
  }

  RotationEnv rotation_env() {
    RotationEnv e;
    e.cleanup.account = env();
    e.cleanup.launcher_running = []() -> Result<bool> { return false; };
    e.read_join_status = [this](const fs::path& root) { return root == game_root ? status : json(nullptr); };
    e.monitor = &monitor;
    return e;
  }
  void collect() {
    collect_rotated_authorization(rotation_env(), RotationTarget{"req-1", game_root, warning, rotation});
  }

  fs::path game_root;
  fs::path work;
  json status;
  std::string warning = "earlier warning";
  std::optional<LauncherAuthorizationContext> rotation;
  // Tasks are noted, never run: these tests look at one collection.
  std::vector<std::function<void()>> spawned;
  KeyCleanupMonitor monitor{KeyCleanupEnv{}, CleanupTiming{[this](std::function<void()> t) { spawned.push_back(t); },
                                                           [](std::chrono::milliseconds) {}}};
};

// The starting point of a join's collection, as the hand-over takes it for the saved login
// (without one it takes none).
TEST_F(RotationTest, LauncherAuthorizationContextStartsFromTheKeyFileAsFound) {
  game_running = false;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(wd / "key");
    c.place();
    auto context = launcher_authorization_context(cleanup, *login, wd);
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
    }
  }
  fs::remove_all(wd / "key");
  fs::create_directories(wd / "key");
  auto unreadable = launcher_authorization_context(cleanup, *login, wd);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "无法核对官方授权文件，请检查工作目录权限");
}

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
  EXPECT_EQ(on_record->username, "Driver");
  EXPECT_EQ(cache->cached_for(scope())->key, kRotated);
  EXPECT_TRUE(fs::exists(cleanup_record_path(record_path())));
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
         ASSERT_TRUE(save_beammp_account_record(
             t.env(), BeamMpAuthorization{"Newer_key_1234", "Driver", t.scope(), 5000, true}));
       },
       ""},
      {"another user's login on record",
       [](RotationTest& t) {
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
    write_file(work / "key", kRotated);
    c.arrange(*this);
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
