#include "join/hand_over.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "join/join_diagnostic.hpp"
#include "game_directory/run_evidence.hpp"
#include "join/join_cancel_hook.hpp"
#include "join/join_wait.hpp"
#include "join/launcher_start.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/links_support.hpp"
#include "platform/start_line_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kHandOverId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kEndpoint = "http://127.0.0.1:9/" + std::string(64, 'a');

// A verified first half over a game user folder, a launcher that the test's start answers
// for, and the BeamMP side as the test sets it. The account's switches reach the join through
// the same cancel hook as in the client.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hook = std::make_shared<JoinCancelHook>(nullptr);
    Neighbours neighbours;
    neighbours.game_directory = hook;
    account = std::make_shared<AccountState>(neighbours);
    account->set_account("1001");
    JoinEnv env;
    env.data_dir = root / "data";
    fs::create_directories(env.data_dir);
    env.account = account;
    env.now_s = [] { return kNow; };
    env.log_startup = [](std::string_view) {};
    env.sleep = [](std::chrono::milliseconds) {};
    env.spawn = [this](std::function<void()>) { ++expiry_tasks; };
    joins = std::make_shared<JoinShared>(std::move(env));
    hook->bind(joins);
    fs::create_directories(user / "settings");
    fs::create_directories(working_directory);
    write_file(launcher_exe, "");
    {
      std::lock_guard lock(joins->record_lock());
      ASSERT_TRUE(save_join_diagnostic(joins->env().data_dir, json{{"schema", 1},
                                                                   {"owner", *account_storage_key(*account)},
                                                                   {"id", kHandOverId},
                                                                   {"state", "preparing"},
                                                                   {"events", json::array()}}));
    }
  }

  HandOverEnv env() {
    HandOverEnv e;
    e.joins = joins;
    e.account = account;
    e.download_running = [] { return false; };
    e.check_join_directory = [this](const json&) -> Result<json> { return gate; };
    e.helper.account = account;
    e.helper.game_process_running = [this]() -> Result<bool> { return game_runs; };
    e.keep_run_proof = [this](const fs::path& folder) { kept_proofs.push_back(folder); };
    e.helper.now_s = [] { return kNow; };
    e.start_launcher = [this](const LauncherStartCall& call) -> Result<json> {
      ++launcher_starts;
      return json{{"alreadyRunning", launcher_already_running},
                  {"workingDirectory", call.working_directory},
                  {"workingDirectoryVerified", verified}};
    };
    e.current_authorization = [this] { return login; };
    e.cleanup_key_if_idle = [](const fs::path&) -> Status { return {}; };
    e.open_loopback = [this](const StationAccount&, const BeamMpAuthorization&) -> Result<JoinLoopback> {
      ++channels;
      return JoinLoopback{kEndpoint, {}};
    };
    e.launcher_authorization = [this](const fs::path& wd, const BeamMpAuthorization& l,
                                      LauncherRun run) -> Result<LauncherAuthorizationContext> {
      launcher_run = run;
      if (before_commit) before_commit();
      LauncherAuthorizationContext c;
      c.key = l.key;
      c.key_path = wd / "key";
      return c;
    };
    return e;
  }

  Result<json> run(bool allow_create = true, bool use_current_login = false) {
    FirstHalf half = first_half(allow_create, use_current_login);
    return hand_over_join(half, env());
  }
  // As the first half leaves it; it also clears the cancel flag of earlier cancellations.
  FirstHalf first_half(bool allow_create = true, bool use_current_login = false) {
    joins->join_cancel_requested = false;
    FirstHalf half;
    half.args = PrepareArgs{"a1", kHandOverId, allow_create, use_current_login};
    half.account = *account->current_account();
    half.config = json::object();
    half.server.host = "47.100.20.31";
    half.server.name = "A1";
    half.server.port = 30814;
    half.launcher = json{{"launcherPath", launcher_exe.string()}, {"workingDirectory", working_directory.string()}};
    half.preparation = json{{"discoveryMs", 1}, {"totalMs", 2}, {"verificationMs", 1}};
    half.verification = json{{"elapsedMs", 1}, {"files", 0}, {"reused", 0}, {"workers", 1}};
    half.started = std::chrono::steady_clock::now();
    return half;
  }
  json request_file() { return json::parse(read_file(user / "settings/qel-download-join.json")); }
  bool has_state() {
    return joins->with_state([](std::optional<JoinState>& s) { return s.has_value(); });
  }

  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path user = root / "user";
  fs::path working_directory = root / "launcher";
  fs::path launcher_exe = working_directory / "BeamMP-Launcher";
  std::shared_ptr<AccountState> account;
  std::shared_ptr<JoinShared> joins;
  json gate = json{{"directory", (user / "mods").string()}, {"source", "启动器配置/current"}};
  bool verified = true;
  bool launcher_already_running = false;
  std::optional<LauncherRun> launcher_run;  // as the key file step was told
  std::optional<BeamMpAuthorization> login;
  std::function<void()> before_commit;
  bool game_runs = false;
  std::vector<fs::path> kept_proofs;  // the folders whose running-game proof the join kept
  int launcher_starts = 0;
  int channels = 0;
  std::atomic<int> expiry_tasks{0};
};

// The launcher's early exit is watched beside the join: the preparation answers without
// waiting for it, and a launcher found ended later turns the waiting join into its error.
TEST_F(HandOver, ALauncherThatEndsAtOnceIsReportedByTheWaitingJoin) {
  std::shared_ptr<std::atomic<bool>> exited;
  HandOverEnv e = env();
  e.start_launcher = [&](const LauncherStartCall& call) -> Result<json> {
    exited = call.exited;
    return json{
        {"alreadyRunning", false}, {"workingDirectory", call.working_directory}, {"workingDirectoryVerified", true}};
  };
  FirstHalf half = first_half();
  auto answer = hand_over_join(half, e);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["ready"], true);
  ASSERT_TRUE(exited);
  EXPECT_EQ(join_status(*joins, kHandOverId).value()["state"], "waiting");
  exited->store(true);
  EXPECT_EQ(join_status(*joins, kHandOverId).value(),
            (json{{"message", std::string(kLauncherExitedText)}, {"state", "error"}}));
}

TEST_F(HandOver, AuthenticationModes) {
  const BeamMpAuthorization saved{"savedkey1234", "Driver", "1001:x", 5, true};
  struct Case {
    bool verified, use_current, has_login;
    const char* mode;
  } cases[] = {
      {true, false, true, "saved"},        {true, false, false, "game_current"}, {true, true, true, "game_current"},
      {true, true, false, "game_current"}, {false, false, false, "game_only"},   {false, true, true, "game_only"},
      {false, true, false, "game_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.verified ? " verified" : "") + (c.use_current ? " current" : "") +
                 (c.has_login ? " login" : ""));
    verified = c.verified;
    login = c.has_login ? std::optional(saved) : std::nullopt;
    channels = 0;
    auto answer = run(true, c.use_current);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["ready"], true);
    EXPECT_EQ((*answer)["authenticationMode"], c.mode);
    EXPECT_EQ((*answer)["requestId"], kHandOverId);
    EXPECT_EQ((*answer)["message"], kReadyMessage);
    for (const char* timing : {"discoveryMs", "helperMs", "launcherMs", "totalMs", "verificationMs"})
      EXPECT_TRUE((*answer)["preparation"].contains(timing)) << timing;
    const json request = request_file();
    const bool is_saved = std::string(c.mode) == "saved";
    EXPECT_EQ(request["authEndpoint"], is_saved ? json(kEndpoint) : json(nullptr));
    EXPECT_EQ(request["gameLoginOnly"], std::string(c.mode) == "game_only");
    EXPECT_EQ(request["expectedUsername"], !c.use_current && c.has_login ? json("Driver") : json(nullptr));
    EXPECT_EQ(request["useCurrentLogin"], c.use_current);
    EXPECT_EQ(request["expiresAt"], kNow + kJoinWaitSeconds);
    EXPECT_EQ(request["cancelled"], false);
    EXPECT_EQ(channels, is_saved ? 1 : 0);
    joins->with_state([&](std::optional<JoinState>& s) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->request, request);
      EXPECT_EQ(s->game_root, user);
      EXPECT_EQ(s->deadline, kNow + kJoinWaitSeconds);
      EXPECT_EQ(s->loopback.has_value(), is_saved);
      EXPECT_EQ(s->rotation.has_value(), c.verified && c.has_login);
    });
  }
  EXPECT_EQ(expiry_tasks, 7);

  // Not verified, a saved login and no choice of the game's own login: the launcher's
  // directory must be confirmed first; nothing is handed over, the launcher stays started.
  verified = false;
  login = saved;
  const int starts = launcher_starts;
  auto answer = run(true, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["launcherDirectoryConfirmationRequired"], true);
  EXPECT_EQ((*answer)["message"], kLauncherDirectoryMessage);
  EXPECT_EQ((*answer)["workingDirectory"], working_directory.string());
  EXPECT_EQ((*answer)["ready"], false);
  EXPECT_TRUE((*answer)["preparation"].contains("launcherMs"));
  EXPECT_EQ(launcher_starts, starts + 1);
  // The earlier join was ended before the launcher step.
  EXPECT_FALSE(has_state());
  EXPECT_EQ(request_file()["cancelled"], true);
}

// The launcher's key file is renewed only beside a launcher that ran before the join: one the
// join has just started got a new file before its start, and may be writing its key now.
TEST_F(HandOver, TheKeyFileStepKnowsWhetherTheLauncherRanBefore) {
  login = BeamMpAuthorization{"savedkey1234", "Driver", "1001:x", 5, true};
  for (const bool already : {true, false}) {
    SCOPED_TRACE(already ? "already running" : "just started");
    launcher_already_running = already;
    launcher_run.reset();
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["message"], already ? kReadyRunningMessage : kReadyMessage);
    EXPECT_EQ(launcher_run, already ? LauncherRun::AlreadyRunning : LauncherRun::JustStarted);
  }
}

TEST_F(HandOver, FolderAnswersAndTheMarker) {
  // The gate's own answers go to the page unchanged.
  for (const char* key : {"directoryVerificationRequired", "directorySelectionRequired"}) {
    gate = json{{key, true}, {"message", "m"}};
    EXPECT_EQ(*run(), gate);
  }
  gate = json{{"source", "x"}};
  EXPECT_EQ(run().error(), "未能确认游戏用户目录");
  gate = json{{"directory", "mods"}};
  EXPECT_EQ(run().error(), "用户目录无效");

  // No owner marker: the first-install answer, even with the mods folder present.
  fs::create_directories(user / "mods");
  gate = json{{"directory", (user / "mods").string()}};
  EXPECT_EQ(*run(false), (json{{"directory", (user / "mods").string()},
                               {"directorySource", nullptr},
                               {"message", kFirstInstallMessage},
                               {"ready", false},
                               {"setupRequired", true}}));
  EXPECT_EQ(launcher_starts, 0);

  // Marker present, mods folder gone: asked first, created with allowCreate.
  write_file(user / "settings/qel-download-join-owner.txt", std::string(game_directory::kOwnerMarkerBytes));
  fs::remove(user / "mods");
  EXPECT_EQ(*run(false), (json{{"directory", (user / "mods").string()},
                               {"message", kModsFolderMessage},
                               {"ready", false},
                               {"setupRequired", true}}));
  auto ready = run(true);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(fs::is_directory(user / "mods"));
  EXPECT_TRUE(fs::exists(user / "lua/ge/extensions/qelDownloadJoin.lua"));
}

// Each answer that sends the player to close the game keeps the proof the running game gave
// for the folder, so that the next click installs there; no other answer does.
TEST_F(HandOver, TheCloseGameAnswersKeepTheRunningGamesProof) {
  const std::string marker = (user / "settings/qel-download-join-owner.txt").string();
  struct Case {
    const char* what;
    bool has_marker, game_running, allow_create;
    std::function<void()> arrange;
    std::string error;  // empty: an answer
    bool keeps;
  } cases[] = {
      {"first install asked for", false, true, false, [] {}, "", true},
      {"first install with the game still open", false, true, true, [] {}, std::string(kCloseGameToInstallText), true},
      {"an outdated helper with the game open", true, true, true, [] {}, std::string(kCloseGameToUpdateText), true},
      {"a current helper with the game open", true, true, true,
       [this] {
         game_runs = false;
         ASSERT_TRUE(run());
         game_runs = true;
       },
       "", false},
      {"the mods folder to be created", true, false, false, [this] { fs::remove_all(user / "mods"); }, "", false},
      {"first install with the game closed", false, false, true, [] {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(user);
    fs::create_directories(user / "mods");
    fs::create_directories(user / "settings");
    if (c.has_marker) write_file(marker, std::string(game_directory::kOwnerMarkerBytes));
    c.arrange();
    game_runs = c.game_running;
    kept_proofs.clear();
    auto answer = run(c.allow_create);
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(kept_proofs, c.keeps ? std::vector<fs::path>{user} : std::vector<fs::path>{});
  }
}

TEST_F(HandOver, RefusalsBeforeTheCommit) {
  // A link at the request file: refused, no state (the earlier one is ended), the channel of
  // this run dropped with it.
  login = BeamMpAuthorization{"savedkey1234", "Driver", "1001:x", 5, true};
  ASSERT_TRUE(run());
  ASSERT_TRUE(has_state());
  fs::remove(user / "settings/qel-download-join.json");
  qel::testing::PlantedLinks links;
  if (qel::testing::plant_for_case(links, root / "elsewhere.json", user / "settings/qel-download-join.json")) {
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "拒绝写入链接文件");
    EXPECT_FALSE(has_state());
    EXPECT_FALSE(fs::exists(root / "elsewhere.json"));
    fs::remove(user / "settings/qel-download-join.json");
  }

  // A cancel while the run is on its way.
  before_commit = [this] { joins->request_cancel(); };
  EXPECT_EQ(run().error(), "已取消进服");
  EXPECT_FALSE(has_state());

  // No working directory in the launcher record.
  before_commit = nullptr;
  joins->join_cancel_requested = false;
  FirstHalf half;
  half.args = PrepareArgs{"a1", kHandOverId, true, false};
  half.account = *account->current_account();
  half.launcher = json{{"launcherPath", launcher_exe.string()}};
  EXPECT_EQ(hand_over_join(half, env()).error(), "请先在设置中确认启动器工作目录");
}

// An account switch racing the commit: whichever comes first, no join of the old account is
// left waiting.
TEST_F(HandOver, AccountSwitchAroundTheCommit) {
  login = BeamMpAuthorization{"savedkey1234", "Driver", "1001:x", 5, true};
  // The switch lands before the commit: the commit refuses.
  before_commit = [this] { account->set_account("2002"); };
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error() == "账号已变化，原操作已停止" || answer.error() == "已取消进服") << answer.error();
  EXPECT_FALSE(has_state());
  before_commit = nullptr;

  // The switch lands after the commit: the switch's cancel ends the join.
  account->set_account("1001");
  ASSERT_TRUE(run());
  account->set_account("2002");
  EXPECT_FALSE(has_state());
  EXPECT_EQ(request_file()["cancelled"], true);

  // Both at once, many times.
  for (int i = 0; i < 40; ++i) {
    account->set_account("1001");
    qel::testing::StartLine start(2);
    Result<json> outcome = fail("");
    FirstHalf half = first_half();
    std::thread runner([&] {
      EXPECT_TRUE(start.arrive_and_wait());
      outcome = hand_over_join(half, env());
    });
    EXPECT_TRUE(start.arrive_and_wait());
    if (i % 2) std::this_thread::yield();
    account->set_account(i % 4 < 2 ? "2002" : "");
    runner.join();
    EXPECT_FALSE(has_state()) << i << " " << (outcome ? outcome->dump() : outcome.error());
  }
}

}  // namespace
}  // namespace qel::join
