// Every cancel path of the client reaches a running join preparation and a waiting join.
#include <gtest/gtest.h>

#include "join/join_state.hpp"
#include "main/services.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

// Each case parks a fresh waiting join in the shared state, runs one cancel path, then checks the
// preparation flag, the emptied state and the request file.
TEST(JoinCancel, TheDirectoryProbeCancelAndAnAccountSwitchReachTheJoin) {
  qel::testing::TempDir tmp;
  auto app = AppServices::create(tmp.path());
  auto joins = app->state.get<join::JoinShared>();
  ASSERT_NE(joins, nullptr);
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  // The order matters because the cases share one app: sign-in starts with no account set by the
  // test, the switch goes from 1001 to 2002, and sign-out needs 2002 still set.
  const std::vector<Case> cases = {
      {"the probe's cancel", [&] { app->neighbours.game_directory->cancel_own_directory_probe(); }},
      {"signing in", [&] { app->account->set_account("1001"); }},
      {"switching account", [&] { app->account->set_account("2002"); }},
      {"signing out", [&] { app->account->clear_account(); }},
  };
  const std::filesystem::path game = tmp.path() / "game";
  std::filesystem::create_directories(game / "settings");
  for (const auto& c : cases) {
    // The flag outlives a case, so a true left by the previous one would hide a path that never
    // sets it.
    joins->join_cancel_requested = false;
    // A join waiting for the game ends too, its request file marked cancelled.
    join::JoinState waiting;
    waiting.request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    waiting.game_root = game;
    waiting.request = nlohmann::json{{"cancelled", false}, {"id", waiting.request_id}};
    // Ten minutes ahead, so the join does not end by expiry instead.
    waiting.deadline = join::unix_time_s() + 600;
    joins->set_state(std::move(waiting));
    c.act();
    EXPECT_TRUE(joins->join_cancel_requested.load()) << c.what;
    EXPECT_FALSE(joins->take_state()) << c.what;
    EXPECT_EQ(nlohmann::json::parse(qel::testing::read_file(game / "settings/qel-download-join.json"))["cancelled"],
              true)
        << c.what;
    // A leftover file already says cancelled and would satisfy the next case.
    std::filesystem::remove(game / "settings/qel-download-join.json");
  }
}

}  // namespace
}  // namespace qel
