#include "join/join_wait.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "join/join_diagnostic.hpp"
#include "join/join_cancel_hook.hpp"
#include "join/join_record.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/links_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kWaitId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherId = "1f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::uint64_t kStart = 1'700'000'000;

// A waiting join set up as the preparation leaves it: the request file in a game user folder,
// the join record of this join, a clock and a process answer the test sets.
class WaitingJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    account->set_account("1001");
    JoinEnv env;
    env.data_dir = tmp / "data";
    fs::create_directories(env.data_dir);
    env.account = account;
    env.now_s = [this] { return now.load(); };
    env.log_startup = [](std::string_view) {};
    env.collect_rotated = [this](JoinState&) { ++collections; };
    env.game_process_running = [this]() -> Result<bool> {
      if (scan_fails) return fail("进程列表不可用");
      return game_running.load();
    };
    // Each wait of the expiry task moves the clock one second on.
    env.sleep = [this](std::chrono::milliseconds wait) { now += static_cast<std::uint64_t>(wait.count() / 1000); };
    env.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    joins = std::make_shared<JoinShared>(std::move(env));
    fs::create_directories(root / "settings");
  }

  // The join record as join_prepare starts it, then the join set up `request`.
  void set_up_join(const std::string& id = kWaitId, bool saved = false) {
    {
      std::lock_guard lock(joins->record_lock());
      ASSERT_TRUE(save_join_diagnostic(joins->env().data_dir, json{{"schema", 1},
                                                                   {"owner", *account_storage_key(*account)},
                                                                   {"id", id},
                                                                   {"state", "waiting"},
                                                                   {"events", json::array()}}));
    }
    JoinRequest r;
    r.expires_at = now + kJoinWaitSeconds;
    r.host = "47.100.20.31";
    r.id = id;
    r.name = "A1";
    r.port = 30814;
    r.required_mod_count = 1;
    r.game_login_only = game_login_only;
    JoinState state;
    state.request_id = id;
    state.game_root = root;
    state.request = join_request_json(r);
    state.deadline = now + kJoinWaitSeconds;
    if (saved) state.loopback = JoinLoopback{"http://127.0.0.1:9/x", {}};
    ASSERT_TRUE(write_join_request(root, state.request));
    joins->set_state(std::move(state));
  }
  void helper_status(const json& status) { write_file(root / "settings/qel-download-join-status.json", status.dump()); }
  json request_file() { return json::parse(read_file(root / "settings/qel-download-join.json")); }
  json record() { return *load_join_diagnostic(joins->env().data_dir, *account); }
  bool has_state() {
    return joins->with_state([](std::optional<JoinState>& s) { return s.has_value(); });
  }
  json connected(const json& port, const json& mission) {
    return json{{"id", kWaitId},        {"at", now.load()},  {"state", "connected"}, {"observedHost", "47.100.20.31"},
                {"observedPort", port}, {"mission", mission}};
  }

  TempDir tmp;
  fs::path root = tmp / "user";
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  std::shared_ptr<JoinShared> joins;
  std::atomic<std::uint64_t> now{kStart};
  std::atomic<int> collections{0};
  std::atomic<bool> game_running{false};
  bool scan_fails = false;
  bool game_login_only = false;
};

TEST_F(WaitingJoin, StatusAnswers) {
  set_up_join();
  const json waiting = {{"message", kWaitingMessage}, {"state", "waiting"}};
  const json waiting_game = {{"message", kWaitingGameMessage}, {"state", "waiting_game"}};
  const json joining = {{"message", kJoiningMessage}, {"state", "joining"}};
  const json loading = {{"id", kWaitId}, {"at", kStart}, {"state", "loading_map"}, {"stage", 3}};
  json loading_answer = loading;
  loading_answer["authenticationMode"] = "game_current";
  json connected_answer = connected(30814, "/levels/x/info.json");
  connected_answer["authenticationMode"] = "game_current";
  struct Case {
    const char* what;
    json status;  // null: no file
    std::uint64_t clock;
    bool running;
    json answer;
  } cases[] = {
      {"no status, game closed", nullptr, kStart, false, waiting},
      {"no status, game running", nullptr, kStart, true, waiting_game},
      {"another join's status", json{{"id", kOtherId}, {"at", kStart}, {"state", "connected"}}, kStart, true,
       waiting_game},
      {"a status passed through", loading, kStart, false, loading_answer},
      {"7 s old is fresh", loading, kStart + 7, false, loading_answer},
      {"8 s old is not", loading, kStart + 8, false, waiting},
      {"a future at is fresh", json{{"id", kWaitId}, {"at", kStart + 60}, {"state", "loading_map"}, {"stage", 3}},
       kStart, false,
       [&] {
         json a = loading_answer;
         a["at"] = kStart + 60;
         return a;
       }()},
      {"a fractional at", json{{"id", kWaitId}, {"at", 1700000000.5}, {"state", "loading_map"}}, kStart, false,
       waiting},
      {"a negative at", json{{"id", kWaitId}, {"at", -1}, {"state", "loading_map"}}, kStart, false, waiting},
      {"an array", json::array({1, 2}), kStart, false, waiting},
      {"connected to the target", connected(30814, "/levels/x/info.json"), kStart, false, connected_answer},
      {"the port written 30814.0", connected(30814.0, "/levels/x/info.json"), kStart, false, joining},
      {"the port as text", connected("30814", "/levels/x/info.json"), kStart, false, joining},
      {"an empty mission", connected(30814, ""), kStart, false, joining},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root / "settings/qel-download-join-status.json");
    if (!c.status.is_null()) helper_status(c.status);
    now = c.clock;
    game_running = c.running;
    auto answer = join_status(*joins, kWaitId);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    // Every answer is recorded, passed-through states included.
    EXPECT_EQ(record()["status"]["state"], c.answer["state"]);
  }
  // A failed process scan reads as a closed game.
  fs::remove(root / "settings/qel-download-join-status.json");
  scan_fails = true;
  EXPECT_EQ(*join_status(*joins, kWaitId), waiting);
  EXPECT_GT(collections.load(), 0);
}

TEST_F(WaitingJoin, AuthenticationModeAndWarning) {
  struct Case {
    bool saved;
    bool game_login_only;
    const char* mode;
  } cases[] = {
      {true, true, "saved"}, {true, false, "saved"}, {false, true, "game_only"}, {false, false, "game_current"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    game_login_only = c.game_login_only;
    set_up_join(kWaitId, c.saved);
    helper_status(
        {{"id", kWaitId}, {"at", kStart}, {"state", "needs_login"}, {"authenticationMode", "x"}, {"warning", "w"}});
    auto answer = join_status(*joins, kWaitId);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["authenticationMode"], c.mode);
    EXPECT_EQ((*answer)["warning"], "w");  // the helper's own, while the join has none
    EXPECT_EQ((*answer)["state"], "needs_login");
  }
  joins->with_state([](std::optional<JoinState>& s) { s->warning = "官方授权格式异常"; });
  EXPECT_EQ((*join_status(*joins, kWaitId))["warning"], "官方授权格式异常");
}

TEST_F(WaitingJoin, NoSuchJoinAndExpiry) {
  auto none = join_status(*joins, kWaitId);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoSuchJoinText);

  set_up_join();
  auto other = join_status(*joins, kOtherId);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kNoSuchJoinText);
  EXPECT_EQ(record()["state"], "waiting");  // recorded under the other id: not this join's record

  // At the deadline second: expired, the request file cancelled, the state kept; again the same.
  now = kStart + kJoinWaitSeconds;
  for (int i = 0; i < 2; ++i) {
    auto answer = join_status(*joins, kWaitId);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json{{"message", kExpiredMessage}, {"state", "expired"}}));
    EXPECT_EQ(request_file()["cancelled"], true);
    EXPECT_TRUE(has_state());
  }
  EXPECT_EQ(record()["state"], "expired");

  // A request file that became a link: the write's sentence, recorded as an error, state kept.
  fs::remove(root / "settings/qel-download-join.json");
  qel::testing::PlantedLinks links;
  if (!qel::testing::plant_for_case(links, tmp / "elsewhere.json", root / "settings/qel-download-join.json")) return;
  auto refused = join_status(*joins, kWaitId);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "拒绝写入链接文件");
  EXPECT_EQ(record()["status"]["state"], "error");
  EXPECT_TRUE(has_state());
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.json"));
}

std::atomic<int> game_directory_cancels{0};
struct CountingProbes final : GameDirectoryService {
  void cancel_own_directory_probe() override { ++game_directory_cancels; }
};

// Stands for the probe side: what the join looked like when the generation moved, and after
// the join's part ran.
struct OrderedProbes final : GameDirectoryService {
  std::function<std::string()> look;
  std::vector<std::string> seen;
  void cancel_own_directory_probe() override { seen.push_back("plain cancel"); }
  void cancel_own_directory_probe_with(const std::function<void()>& after_generation_moved) override {
    seen.push_back("generation moved; " + look());
    after_generation_moved();
    seen.push_back("probe removed; " + look());
  }
};

TEST_F(WaitingJoin, TheProbeGenerationMovesBeforeTheJoinIsCancelled) {
  auto probes = std::make_shared<OrderedProbes>();
  probes->look = [this] {
    return std::string(joins->join_cancel_requested.load() ? "flag raised" : "flag down") +
           (has_state() ? ", join waits" : ", join ended");
  };
  auto hook = std::make_shared<JoinCancelHook>(probes);
  hook->bind(joins);
  set_up_join();
  joins->join_cancel_requested.store(false);
  hook->cancel_own_directory_probe();
  EXPECT_EQ(probes->seen, (std::vector<std::string>{"generation moved; flag down, join waits",
                                                    "probe removed; flag raised, join ended"}));
}

TEST_F(WaitingJoin, FinishAndCancel) {
  game_directory_cancels = 0;
  auto hook = std::make_shared<JoinCancelHook>(std::make_shared<CountingProbes>());
  hook->bind(joins);

  // Without a join: nothing dispatched, the flag still raised.
  helper_status({{"id", kOtherId}, {"dispatched", true}});
  EXPECT_EQ(join_cancel(*joins, *hook), (json{{"dispatched", false}, {"message", kCancelMessage}}));
  EXPECT_TRUE(joins->join_cancel_requested.load());
  EXPECT_EQ(game_directory_cancels, 1);
  join_finish(*joins);  // nothing to finish

  // `dispatched` is honoured whatever the status's id; the join ends cancelled.
  set_up_join();
  EXPECT_EQ(join_cancel(*joins, *hook), (json{{"dispatched", true}, {"message", kCancelDispatchedMessage}}));
  EXPECT_FALSE(has_state());
  EXPECT_EQ(request_file()["cancelled"], true);
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(record()["status"]["message"], kCancelledRecordMessage);
  EXPECT_EQ(join_status(*joins, kWaitId).error(), kNoSuchJoinText);

  // A join already recorded as connected keeps that state after a cancel.
  set_up_join();
  helper_status(connected(30814, "/levels/x/info.json"));
  ASSERT_EQ((*join_status(*joins, kWaitId))["state"], "connected");
  json dispatched_not_bool = connected(30814, "/levels/x/info.json");
  dispatched_not_bool["dispatched"] = "yes";
  helper_status(dispatched_not_bool);
  EXPECT_EQ(join_cancel(*joins, *hook)["dispatched"], false);
  EXPECT_EQ(record()["state"], "connected");

  // join_finish: collected, then marked finished; the record is not touched.
  set_up_join();
  const int before = collections;
  const json record_before = record();
  join_finish(*joins);
  EXPECT_FALSE(has_state());
  EXPECT_EQ(collections, before + 1);
  EXPECT_EQ(request_file()["finished"], true);
  EXPECT_EQ(request_file()["cancelled"], false);
  EXPECT_EQ(record(), record_before);
}

TEST_F(WaitingJoin, ExpiryTask) {
  set_up_join();
  const std::uint64_t deadline = kStart + kJoinWaitSeconds;
  join_wait_expiry(*joins, kWaitId);  // runs here; each wait moves the clock one second
  EXPECT_FALSE(has_state());
  EXPECT_GE(now.load(), deadline);
  EXPECT_LE(now.load(), deadline + 1);
  EXPECT_EQ(record()["state"], "expired");
  EXPECT_EQ(record()["status"]["message"], kExpiredRecordMessage);
  EXPECT_EQ(request_file()["cancelled"], true);
  EXPECT_GE(collections.load(), 600);

  // A task whose join was replaced ends at its next look and leaves the newer join alone.
  now = kStart;
  set_up_join(kOtherId);
  join_wait_expiry(*joins, kWaitId);
  EXPECT_TRUE(has_state());
  EXPECT_EQ(now.load(), kStart + 1);
  EXPECT_EQ(request_file()["cancelled"], false);
}

TEST(JsonEquality, IntegersNeverEqualFractions) {
  struct Case {
    json a, b;
    bool equal;
  } cases[] = {
      {30814, 30814, true},
      {30814, json(30814u), true},
      {30814, 30814.0, false},
      {json(30814u), 30814.0, false},
      {1.5, 1.5, true},
      {"a", "a", true},
      {nullptr, nullptr, true},
      {30814, "30814", false},
      {json(-1), json(1u), false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_json_value(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace qel::join
