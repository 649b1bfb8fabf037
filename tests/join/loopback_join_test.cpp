/*
 * Runs the loopback authorization channel for real and checks when it gives out the account key
 * and when it refuses. Each test opens a channel, stores its handle in the shared join state, then
 * fetches from the endpoint with a raw client while the join, the site account or the files on
 * disk change. The channel's tasks run on threads that the fixture collects, so the join state has
 * to be dropped before those threads are joined. The last test reaches the same channel through
 * hand_over_join, with the launcher steps replaced by lambdas.
 */
#include "join/loopback_join.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "join_account/account_fixture.hpp"
#include "join/join_hand_over.hpp"
#include "join_account/raw_client.hpp"
#include "platform/links_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qel::testing::write_file;

const std::string kKey = "Saved_key_0123456789";

// The bytes a raw client gets for one GET of `endpoint`; nothing when the port refused it.
std::optional<std::string> fetch(const std::string& endpoint) {
  const auto port_start = endpoint.find(':', 5) + 1;
  const auto slash = endpoint.find('/', port_start);
  const int port = std::stoi(endpoint.substr(port_start, slash - port_start));
  const std::string request = "GET " + endpoint.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  test::RawClient client(static_cast<std::uint16_t>(port));
  // nullopt means the port took no connection. An empty string means it did and then closed
  // without sending anything; the account switch test relies on that difference.
  if (!client.connected()) return std::nullopt;
  (void)client.send(request);
  // Reads until the peer closes, so the returned text is the whole answer, head and body.
  return client.read_to_end();
}

// Waits until a channel's port refuses connections.
bool refused_soon(const std::string& endpoint) {
  // A channel closes on its own thread some time after its join is dropped, so the port is polled
  // for up to ten seconds instead of being tried once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const auto port_start = endpoint.find(':', 5) + 1;
    const int port = std::stoi(endpoint.substr(port_start, endpoint.find('/', port_start) - port_start));
    if (!test::RawClient(static_cast<std::uint16_t>(port)).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Adds a game folder, the shared join state and the channel threads to the account fixture. A join
// started here lives until its state is replaced or taken.
class LoopbackJoinTest : public test::AccountFixture {
 public:
  void SetUp() override {
    AccountFixture::SetUp();
    game_root = tmp.path() / "game";
    fs::create_directories(game_root / "settings");
    // start_join reads this record back as the captured authorization. The name, scope and time
    // 1000 are repeated in the launcher context there and have to stay in step.
    ASSERT_TRUE(save_beammp_account_record(env(), BeamMpAuthorization{kKey, "Driver", scope(), 1000, true}));
    joins = std::make_shared<join::JoinShared>(join::JoinEnv::for_data_dir(data_dir, account));
  }
  void TearDown() override {
    (void)joins->take_state();
    // The state is taken first because a channel keeps serving while a join holds its handle;
    // joining the threads before that would wait on a channel nobody ends.
    for (auto& t : threads) t.join();
  }

  // Opens a channel and sets up a live join that holds it.
  std::string start_join() {
    RotationEnv rotation;
    rotation.cleanup.account = env();
    rotation.cleanup.launcher_running = []() -> Result<bool> { return false; };
    rotation.read_join_status = [](const fs::path& root) { return join::read_join_status_file(root); };
    auto captured = current_beammp_authorization(env());
    EXPECT_TRUE(captured);
    auto opened = start_loopback_authorization_channel(
        joins, rotation, env(), account->snapshot(), *captured,
        [this](std::function<void()> task) { threads.emplace_back(std::move(task)); });
    EXPECT_TRUE(opened);
    join::JoinState state;
    state.request_id = "req-1";
    state.game_root = game_root;
    // authEndpoint names the channel whose handle the state holds. The hand-over depends on the
    // two agreeing, which one of the cases below breaks on purpose.
    state.request = json{{"authEndpoint", opened->endpoint}, {"cancelled", false}, {"id", "req-1"}};
    state.deadline = join::unix_time_s() + 600;
    // Only the handle is moved out; the endpoint stays in opened and is returned at the end.
    state.loopback = std::move(opened->handle);
    LauncherAuthorizationContext context;
    context.key = kKey;
    context.expected_username = "Driver";
    context.scope = scope();
    context.verified_at_ms = 1000;
    context.saved = true;
    context.record_path = record_path();
    // Tests write this file to play a launcher that has stored a rotated key.
    context.key_path = tmp.path() / "key";
    state.rotation = context;
    // Setting the state drops the previous one together with its channel handle, so a second
    // start_join ends the first channel.
    joins->set_state(std::move(state));
    return opened->endpoint;
  }

  fs::path game_root;
  std::shared_ptr<join::JoinShared> joins;
  std::vector<std::thread> threads;
};

// The length 29 is 7 bytes for the opening up to the value, 20 for kKey and 2 for the closing
// quote and brace. It has to change with kKey.
const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
    "Content-Length: 29\r\nConnection: close\r\n\r\n{\"pk\":\"Saved_key_0123456789\"}";

TEST_F(LoopbackJoinTest, TheLiveJoinDecidesEachHandOver) {
  struct Case {
    const char* what;
    // Applied to the live state between two fetches on the same endpoint.
    std::function<void(join::JoinState&)> change;
  };
  const std::vector<Case> unavailable = {
      {"cancelled", [](join::JoinState& s) { s.request["cancelled"] = true; }},
      {"finished", [](join::JoinState& s) { s.request["finished"] = true; }},
      {"deadline passed", [](join::JoinState& s) { s.deadline = join::unix_time_s(); }},
      {"another channel's join", [](join::JoinState& s) { s.loopback->endpoint += "0"; }},
  };
  for (const auto& c : unavailable) {
    SCOPED_TRACE(c.what);
    // A new join for each case, fetched once before the change, shows that the refusal comes from
    // the change and not from the setup.
    const std::string endpoint = start_join();
    EXPECT_EQ(fetch(endpoint), kOk);
    joins->with_state([&](std::optional<join::JoinState>& s) { c.change(*s); });
    EXPECT_EQ(fetch(endpoint), std::string(kLoopbackUnavailable));
  }

  // A warning left by the collection of a rotated key: 503 until it is gone.
  const std::string endpoint = start_join();
  // The id and user name are those of the live join and authSent is true, so this status belongs
  // to the join under test.
  write_file(game_root / "settings" / "qel-download-join-status.json",
             json{{"id", "req-1"}, {"authSent", true}, {"gameUsername", "Driver"}}.dump());
  write_file(tmp.path() / "key", "Abc1234");
  EXPECT_EQ(fetch(endpoint), std::string(kLoopbackUnavailable));
  EXPECT_EQ(joins->with_state([](std::optional<join::JoinState>& s) { return s->warning; }), "官方授权格式异常");
  // The malformed text did not replace the saved key: with the file gone, the same channel hands
  // out kKey again.
  fs::remove(tmp.path() / "key");
  EXPECT_EQ(fetch(endpoint), kOk);
}

TEST_F(LoopbackJoinTest, ARotatedKeyIsHandedOverAndNoKeyIsLeftInClearAnywhere) {
  const std::string endpoint = start_join();
  const std::string rotated = "Rotated_by_launcher_4242";
  write_file(game_root / "settings" / "qel-download-join-status.json",
             json{{"id", "req-1"}, {"authSent", true}, {"gameUsername", "Driver"}}.dump());
  // The line break must be stripped before the key is used, since the body is compared byte for
  // byte. The key has 24 characters, so the expected length is 24 + 9 = 33.
  write_file(tmp.path() / "key", rotated + "\n");
  const std::string body = "{\"pk\":\"" + rotated + "\"}";
  EXPECT_EQ(fetch(endpoint),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "Content-Length: " +
                std::to_string(rotated.size() + 9) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(current_beammp_authorization(env())->key, rotated) << "the record carries the rotated key";

  // Only the launcher's own file holds a key in clear; records, logs and the request do not.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    // The walk includes the status file and the rest of the game folder, as game_root lies under
    // the same temporary folder.
    if (!entry.is_regular_file() || entry.path() == tmp.path() / "key") continue;
    const std::string text = qel::testing::read_file(entry.path());
    EXPECT_EQ(text.find(kKey), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(rotated), std::string::npos) << entry.path();
  }
}

TEST_F(LoopbackJoinTest, ReplacingOrTakingTheJoinClosesTheChannel) {
  const std::string first = start_join();
  const std::string second = start_join();  // the first join's state, and its sender, are dropped
  EXPECT_TRUE(refused_soon(first));
  // The second channel still answers, so ending the first join touched only its own channel.
  EXPECT_EQ(fetch(second), kOk);
  (void)joins->take_state();
  EXPECT_TRUE(refused_soon(second));
}

TEST_F(LoopbackJoinTest, ASiteAccountSwitchEndsTheChannelWithoutAByte) {
  const std::string endpoint = start_join();
  account->set_account("20002");
  // The connection is accepted and closed with no bytes, not even the unavailable answer.
  EXPECT_EQ(fetch(endpoint), "");
  EXPECT_TRUE(refused_soon(endpoint));
}

// The hand-over opens the real channel; a request file it may not write stops that channel.
TEST_F(LoopbackJoinTest, HandOverChannelLivesOnlyWithTheJoin) {
  RotationEnv rotation;
  rotation.cleanup.account = env();
  rotation.cleanup.launcher_running = []() -> Result<bool> { return false; };
  rotation.read_join_status = [](const fs::path& root) { return join::read_join_status_file(root); };
  join::HandOverEnv hand_over;
  hand_over.joins = joins;
  hand_over.account = account;
  const fs::path mods = game_root / "mods";
  fs::create_directories(mods);
  // The check names game_root/mods, while the request file is expected beside it in
  // game_root/settings.
  hand_over.check_join_directory = [mods](const json&) -> Result<json> { return json{{"directory", mods.string()}}; };
  hand_over.helper.account = account;
  hand_over.helper.game_process_running = []() -> Result<bool> { return false; };
  // Reporting a launcher that already runs leads to the running variant of the ready message, and
  // no process is started.
  hand_over.start_launcher = [](const join::LauncherStartCall& call) -> Result<json> {
    return json{
        {"alreadyRunning", true}, {"workingDirectory", call.working_directory}, {"workingDirectoryVerified", true}};
  };
  bind_join_account(hand_over, joins, rotation,
                    [this](std::function<void()> task) { threads.emplace_back(std::move(task)); });
  std::vector<std::string> endpoints;
  // The init-capture copies the bound function before the assignment replaces it. Calling
  // hand_over.open_loopback from inside the lambda would call the lambda itself without end.
  // Binding therefore has to come first.
  hand_over.open_loopback = [opened = hand_over.open_loopback, &endpoints](const StationAccount& a,
                                                                           const BeamMpAuthorization& l) {
    auto channel = opened(a, l);
    if (channel) endpoints.push_back(channel->endpoint);
    return channel;
  };
  auto run = [&] {
    join::FirstHalf half;
    half.args = join::PrepareArgs{"a1", "0f8fad5b-d9cb-469f-a165-70867728950e", true, false};
    half.account = *account->current_account();
    half.config = config;
    half.server.host = "47.100.20.31";
    half.server.port = 30814;
    half.launcher = json{{"launcherPath", (launcher_dir / "BeamMP-Launcher.exe").string()},
                         {"workingDirectory", launcher_dir.string()}};
    half.preparation = json::object();
    half.started = std::chrono::steady_clock::now();
    return join::hand_over_join(half, hand_over);
  };

  auto ready = run();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ((*ready)["authenticationMode"], "saved");
  EXPECT_EQ((*ready)["message"], join::kReadyRunningMessage);
  ASSERT_EQ(endpoints.size(), 1u);
  const json request = json::parse(qel::testing::read_file(game_root / "settings/qel-download-join.json"));
  EXPECT_EQ(request["authEndpoint"], endpoints[0]);
  EXPECT_EQ(request["expectedUsername"], "Driver");
  EXPECT_EQ(fetch(endpoints[0]), kOk);

  // The path must be free before a link can be planted there.
  fs::remove(game_root / "settings/qel-download-join.json");
  qel::testing::PlantedLinks links;
  // Where links cannot be made the test ends here, with the normal hand-over already checked.
  if (!qel::testing::plant_for_case(links, tmp.path() / "elsewhere.json",
                                    game_root / "settings/qel-download-join.json"))
    return;
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "拒绝写入链接文件");
  // The channel is opened before the request file is written, so the refused run still adds a
  // second endpoint. The failure then has to close it and leave no join state behind.
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_TRUE(refused_soon(endpoints[0]));  // the earlier join was ended before the launcher step
  EXPECT_TRUE(refused_soon(endpoints[1]));
  EXPECT_FALSE(joins->with_state([](std::optional<join::JoinState>& s) { return s.has_value(); }));
}

}  // namespace
}  // namespace qel
