/*
 * Checks the life of a saved login: written under a scope, read back, judged usable or not, and
 * forgotten. A scope joins the site account with a digest of the launcher installation, and the
 * same digest names the record file. Reading asks the login cache first, then the current record,
 * then a legacy record unless a marker disables it. The tests change one of these sources or the
 * scope's inputs and look at which login is offered. Since scope() and record_path() are computed
 * anew on each call, their place relative to a configuration change matters.
 */
#include "join_account/account_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/foreign_protection_support.hpp"
#include "core/private_file.hpp"
#include "join_account/account_fixture.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qel::testing::read_file;
using qel::testing::write_file;

// Uses letters, digits, an underscore and a hyphen, the characters the key check accepts.
const std::string kKey = "Key_0123456789-abcdef";

class AccountRecordTest : public test::AccountFixture {
 public:
  BeamMpAuthorization login(std::string key = kKey, std::string name = "driver") {
    // The scope is the one current at this call, so a login built before a configuration change
    // keeps the old one. The final true makes the value equal to what is read back from a file.
    return BeamMpAuthorization{std::move(key), std::move(name), scope(), 1700000000123, true};
  }
  // A record as the client writes it, with one member replaced by `patch` (null removes it).
  std::string record_with(const json& patch, const std::string& key = kKey) {
    // Starting from the client's own text means a bad record differs from a good one only in the
    // patch. The key is really protected even when its form is invalid, so such a case reaches the
    // check of the decrypted key.
    json record = json::parse(beammp_account_record_text(scope(), *env().protect(key), "driver", 1700000000123));
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it->is_null()) record.erase(it.key());
      else record[it.key()] = *it;
    }
    return record.dump();
  }
  // Overwrites whatever an earlier case left at the path. The folder is created first because no
  // save may have made it yet.
  void place_record(const std::string& bytes) {
    fs::create_directories(record_path().parent_path());
    write_file(record_path(), bytes);
  }
};

// The text and the file modes are checked before the login is read back, so the round trip shows
// that the protected token turns into the original key again.
TEST_F(AccountRecordTest, SavedLoginIsProtectedPrivateAndAnsweredBack) {
  ASSERT_TRUE(save_beammp_account_record(env(), login()));
  const fs::path path = record_path();
  EXPECT_EQ(path.parent_path(), data_dir / "beammp-accounts" / "10001");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{64}\\.dpapi\\.json")));
  // The scope is the account, a colon and the first 64 characters of the file name, so a record
  // can be matched to its scope from either side.
  EXPECT_EQ(scope(), "10001:" + path.filename().string().substr(0, 64));
  EXPECT_MODE(path, 0600u);
  EXPECT_MODE(path.parent_path(), 0700u);

  const std::string text = read_file(path);
  EXPECT_EQ(text.find(kKey), std::string::npos) << "the key is never stored in clear";
  // Compact, keys in ascending order.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\"schema\":2,\"scope\":\"10001:[0-9a-f]{64}\",\"tokenDpapi\":\"[A-Za-z0-9+/=]+\","
                       "\"username\":\"driver\",\"verifiedAtMs\":1700000000123\\}")))
      << text;

  auto found = current_beammp_authorization(env());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, login());
  EXPECT_EQ(
      beammp_account_status(env()),
      (json{{"authorized", true}, {"gameRunning", false}, {"reason", ""}, {"saved", true}, {"username", "driver"}}));
}

// Each step changes one input of the scope and compares it with the first one. The saved record
// stays on disk throughout, so a missing login means that it is not looked up under the new scope,
// not that it was lost.
TEST_F(AccountRecordTest, ScopeFollowsAccountAndInstallationToTheLetter) {
  ASSERT_TRUE(save_beammp_account_record(env(), login()));
  const std::string first = scope();

  // Where names tell capitals apart, a folder named with other capitals is another
  // installation; where they do not (Windows), it is the same folder and keeps its scope.
  const fs::path lower = tmp.path() / "beammp";
  // Paths compare as text, so this holds even where the file system treats both names as one
  // folder. There the two calls below reuse that folder and overwrite the launcher file.
  ASSERT_NE(lower, launcher_dir);
  fs::create_directories(lower);
  write_file(lower / "BeamMP-Launcher.exe", "launcher");
  set_config("launcherPath", (lower / "BeamMP-Launcher.exe").string());
  if (platform::file_names_ignore_case()) {
    EXPECT_EQ(scope(), first);
    EXPECT_TRUE(current_beammp_authorization(env()));
  } else {
    EXPECT_NE(scope(), first);
    EXPECT_FALSE(current_beammp_authorization(env()));
  }

  // A second installation: another scope, nothing offered until the user signs in again.
  const fs::path other = tmp.path() / "Other";
  fs::create_directories(other);
  write_file(other / "BeamMP-Launcher.exe", "launcher");
  set_config("launcherPath", (other / "BeamMP-Launcher.exe").string());
  EXPECT_NE(scope(), first);
  EXPECT_FALSE(current_beammp_authorization(env()));

  // Another working directory of the first installation: another scope too.
  set_config("launcherPath", (launcher_dir / "BeamMP-Launcher.exe").string());
  set_config("launcherWorkingDir", tmp.path().string());
  EXPECT_NE(scope(), first);

  // Another site account.
  set_config("launcherWorkingDir", "");
  account->set_account("20002");
  EXPECT_EQ(scope().substr(0, 6), "20002:");
  EXPECT_FALSE(current_beammp_authorization(env()));
}

TEST_F(AccountRecordTest, UnusableLocationGivesItsSentenceAsTheReason) {
  struct Case {
    const char* what;
    std::function<void(AccountRecordTest&)> arrange;
    std::string reason;
  };
  // The order matters: the first case signs out, and the second must sign in again before it
  // removes the launcher, or it would only get the signed-out sentence a second time.
  const std::vector<Case> cases = {
      {"signed out", [](AccountRecordTest& t) { t.account->clear_account(); },
       "请先确认下载站登录状态，再使用授权功能"},
      {"launcher gone",
       [](AccountRecordTest& t) {
         t.account->set_account("10001");
         fs::remove(t.launcher_dir / "BeamMP-Launcher.exe");
       },
       "启动器路径已失效，请在设置中选择 BeamMP-Launcher" + std::string(platform::executable_suffix())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    // Set to true to show that the game's state is still reported when no location for the record
    // can be worked out.
    game_running = true;
    EXPECT_EQ(
        beammp_account_status(env()),
        (json{{"authorized", false}, {"gameRunning", true}, {"reason", c.reason}, {"saved", false}, {"username", ""}}));
  }
}

TEST_F(AccountRecordTest, DamagedOrForeignRecordsCountAsNoRecord) {
  const std::string valid = record_with(json::object());
  // JSON allows trailing blanks, so padding changes the size without touching the content. A
  // record of 300 bytes would get 31,700 spaces and land on 32,000; one more space in the case
  // below must make it unusable.
  std::string at_limit = valid + std::string(kBeammpRecordMaxBytes - valid.size(), ' ');
  const fs::path foreign_key = tmp.path() / "other-user.key";
  struct Case {
    const char* what;
    std::string bytes;
    bool used;
  };
  // The cases fail at different stages: size, parsing, scope, token decoding, decryption and the
  // form of the decrypted key. The foreign scope is well formed but unequal, and the 200 brackets
  // are balanced, so neither is rejected as mere broken text.
  const std::vector<Case> cases = {
      {"as written", valid, true},
      {"exactly 32000 bytes", at_limit, true},
      {"32001 bytes", at_limit + " ", false},
      {"not JSON", valid.substr(0, valid.size() - 1), false},
      {"another scope", record_with({{"scope", "10001:" + std::string(64, 'a')}}), false},
      {"scope missing", record_with({{"scope", nullptr}}), false},
      {"token not base64", record_with({{"tokenDpapi", "@@@@"}}), false},
      {"token of another user's key", record_with({{"tokenDpapi", testing::protect_for_other_user(kKey, foreign_key)}}),
       false},
      {"key of 7 characters", record_with(json::object(), "Abc1234"), false},
      {"key with an equals sign", record_with(json::object(), "Abc12345="), false},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place_record(c.bytes);
    // The first two records are usable and the later ones are not, so this also depends on a login
    // read from a file not being kept in the cache; otherwise it would answer for the damaged
    // records too.
    EXPECT_EQ(current_beammp_authorization(env()).has_value(), c.used);
    EXPECT_EQ(read_file(record_path()), c.bytes) << "a record is never changed by reading it";
  }
}

TEST_F(AccountRecordTest, VerificationTimeFallsBackToTheFileTimeAndNamesAreCut) {
  const std::string long_name(100, 'n');
  struct Case {
    const char* what;
    json patch;
    bool file_time;
  };
  // Only a positive integer counts as a time. For the others the login is still offered, dated by
  // the file instead of being refused.
  const std::vector<Case> cases = {
      {"positive integer", {{"verifiedAtMs", 42}}, false},
      {"missing", {{"verifiedAtMs", nullptr}}, true},
      {"zero", {{"verifiedAtMs", 0}}, true},
      {"negative", {{"verifiedAtMs", -5}}, true},
      {"fractional", {{"verifiedAtMs", 1.5}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json patch = c.patch;
    patch["username"] = long_name;
    place_record(record_with(patch));
    std::error_code ec;
    // Taken after the record is written, since writing sets a new file time. Integer division
    // drops the part below a millisecond: 1,999,999 ns becomes 1 ms.
    const auto modified = platform::status_of_path(record_path(), ec).modified_ns / 1000000;
    auto found = current_beammp_authorization(env());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->verified_at_ms, c.file_time ? static_cast<std::uint64_t>(modified) : 42u);
    // The name has 100 characters in the record and is cut to its first 80, not refused.
    EXPECT_EQ(found->username, std::string(80, 'n'));
  }
}

TEST_F(AccountRecordTest, CacheAnswersOnlyItsOwnScope) {
  ASSERT_TRUE(save_beammp_account_record(env(), login(kKey, "from-file")));
  // The key, name, time and saved flag all differ from the file's, so comparing the whole value
  // below proves that nothing was mixed in from the record.
  BeamMpAuthorization cached{"Cached_key_123", "from-cache", scope(), 5, false};
  cache->replace(cached);
  EXPECT_EQ(*current_beammp_authorization(env()), cached);

  // A login of an earlier installation left in the cache is not offered: the file is read.
  cache->replace(BeamMpAuthorization{"Cached_key_123", "stale", "10001:" + std::string(64, 'b'), 5, false});
  EXPECT_EQ(current_beammp_authorization(env())->username, "from-file");

  // An account switch empties the cache.
  cache->replace(cached);
  // Going away and coming back restores the original scope. The cached login would match it again,
  // so getting the file's name shows that the switch really emptied the cache.
  account->set_account("30003");
  account->set_account("10001");
  EXPECT_EQ(current_beammp_authorization(env())->username, "from-file");
}

TEST_F(AccountRecordTest, LegacyRecordIsUsedUntilForgottenAndNeverReadAgain) {
  // The legacy location has its own path and its own scope, and the record must be written with
  // that scope rather than the current one.
  auto legacy = legacy_beammp_account_record_location(env());
  ASSERT_TRUE(legacy);
  ASSERT_NE(legacy->path, record_path());
  fs::create_directories(legacy->path.parent_path());
  const std::string legacy_text = beammp_account_record_text(legacy->scope, *env().protect(kKey), "old-driver", 7);
  write_file(legacy->path, legacy_text);

  // No current record exists yet, so this login can come only from the legacy file.
  auto found = current_beammp_authorization(env());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, "old-driver");
  EXPECT_EQ(found->scope, scope()) << "answered under the current scope";
  EXPECT_TRUE(found->saved);
  EXPECT_EQ(read_file(legacy->path), legacy_text) << "a legacy record is not rewritten";

  // With both records on disk, forgetting has to remove the two of them; leaving the legacy one
  // would bring the login back at the next read.
  ASSERT_TRUE(save_beammp_account_record(env(), login()));
  auto forgotten = join_account_forget(env());
  ASSERT_TRUE(forgotten);
  EXPECT_EQ((*forgotten)["authorized"], false);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(legacy->path));
  // The marker's name is built from the current record's, so it is tied to the account and the
  // installation and not to the place where the legacy file lies.
  const fs::path marker = legacy_marker_path(record_path());
  EXPECT_EQ(marker.filename().string(), record_path().filename().string().substr(0, 64) + ".dpapi.legacy-disabled");
  EXPECT_EQ(read_file(marker), "Legacy import explicitly disabled for this owner and launcher.");
  EXPECT_MODE(marker, 0600u);

  // A legacy record that turns up again, whatever the download folder, stays unread.
  write_file(legacy->path, legacy_text);
  EXPECT_FALSE(current_beammp_authorization(env()));
  set_config("dlPath", (tmp.path() / "elsewhere").string());
  // The location is asked for again after the change of dlPath, and the record is written with the
  // scope that belongs to it. Its content is therefore in order, which leaves the marker as the
  // reason it is not used.
  auto moved = legacy_beammp_account_record_location(env());
  fs::create_directories(moved->path.parent_path());
  write_file(moved->path, beammp_account_record_text(moved->scope, *env().protect(kKey), "old-driver", 7));
  EXPECT_FALSE(current_beammp_authorization(env()));
}

TEST_F(AccountRecordTest, ForgetEmptiesTheCacheAndRefusesDuringAJoin) {
  // The login exists only in the cache here, with no file behind it, so its presence after the
  // refusal shows that the cache was left alone.
  cache->replace(login());
  join_running = true;
  auto refused = join_account_forget(env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "请先取消正在进行的进服，再清除授权");
  EXPECT_TRUE(current_beammp_authorization(env())) << "nothing changes during a join";
  EXPECT_FALSE(fs::exists(legacy_marker_path(record_path())));

  join_running = false;
  auto forgotten = join_account_forget(env());
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(*forgotten,
            (json{{"authorized", false}, {"gameRunning", false}, {"reason", ""}, {"saved", false}, {"username", ""}}));
  // The marker is written even though this test never had a legacy record, so one that appears
  // later is ruled out as well.
  EXPECT_TRUE(fs::exists(legacy_marker_path(record_path())));
}

TEST_F(AccountRecordTest, SaveRefusesALoginOfAnotherScope) {
  BeamMpAuthorization stale = login();
  // The login above still carries the scope from before this change, and the save compares it with
  // the scope that is now current.
  set_config("launcherWorkingDir", tmp.path().string());
  auto st = save_beammp_account_record(env(), stale);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "账号或启动器已变化，未保存旧授权");
  // The path is computed after the change, so this looks at the new scope's file: the old login
  // must not be stored under it.
  EXPECT_FALSE(fs::exists(record_path()));
}

// Both limits are inclusive: 8 and 2048 characters pass, 7 and 2049 fail. Apart from letters and
// digits only the underscore and the hyphen are shown as accepted; the plus and equals signs of
// ordinary base64 are not, nor are letters outside ASCII.
TEST(BeammpKeyForm, LengthAndAlphabet) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abcdefgh", true},
      {std::string(2048, 'k'), true},
      {"A_b-C9_z", true},
      {"abcdefg", false},
      {std::string(2049, 'k'), false},
      {"abcd.efgh", false},
      {"abcd+efgh", false},
      {"abcd=efgh", false},
      {"abcd efgh", false},
      {"abcdéfgh", false},
      {"", false},
  };
  for (const auto& [key, valid] : cases) EXPECT_EQ(is_valid_beammp_key(key), valid) << key;
}

}  // namespace
}  // namespace qel
