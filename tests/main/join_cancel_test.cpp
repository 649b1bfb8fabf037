// Every cancel path of the client reaches a running join preparation.
#include <gtest/gtest.h>

#include "join/join_state.hpp"
#include "main/services.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

TEST(JoinCancel, TheDirectoryProbeCancelAndAnAccountSwitchRaiseTheJoinsFlag) {
  qel::testing::TempDir tmp;
  auto app = AppServices::create(tmp.path());
  auto joins = app->state.get<join::JoinShared>();
  ASSERT_NE(joins, nullptr);
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"the probe's cancel", [&] { app->neighbours.game_directory->cancel_own_directory_probe(); }},
      {"signing in", [&] { app->account->set_account("1001"); }},
      {"switching account", [&] { app->account->set_account("2002"); }},
      {"signing out", [&] { app->account->clear_account(); }},
  };
  for (const auto& c : cases) {
    joins->join_cancel_requested = false;
    c.act();
    EXPECT_TRUE(joins->join_cancel_requested.load()) << c.what;
  }
}

}  // namespace
}  // namespace qel
