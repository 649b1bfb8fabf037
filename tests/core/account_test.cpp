/*
 * Checks an account kept as a uid with a generation that grows on every change, and the clean-ups
 * that each change sets off. The fake neighbours log every clean-up and let a test run its own
 * code inside it, which is how order, locking and exceptions are observed. An account captured
 * earlier is compared with the current one to tell whether the login has moved since.
 */
#include "core/account.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/core_fakes.hpp"

namespace qel {
namespace {

using testing::FakeNeighbourSet;
using testing::switch_cleanup_calls;

class AccountTest : public ::testing::Test {
 protected:
  FakeNeighbourSet fakes;
  // Must stay below the fakes: its initializer calls make() on them, and members are constructed
  // in order of declaration.
  AccountState account{fakes.make()};

  size_t cleanup_runs() const {
    size_t n = 0;
    for (const auto& c : fakes.log->calls()) n += c == "cancel_account_tasks";
    return n;
  }
};

TEST_F(AccountTest, SignedOutAtStart) {
  auto cur = account.current_account();
  ASSERT_FALSE(cur);
  EXPECT_EQ(cur.error(), "请先确认下载站登录状态，再使用授权功能");
  EXPECT_EQ(account.snapshot(), (StationAccount{"", 0}));
}

TEST_F(AccountTest, TransitionsBumpTheGenerationAndRunCleanUpsInOrder) {
  struct Step {
    const char* what;
    std::function<bool(AccountState&)> act;  // returns the change flag
    bool changed;
    StationAccount after;
  };
  const std::vector<Step> steps = {
      {"sign in 12345", [](AccountState& a) { return a.set_account("12345"); }, true, {"12345", 1}},
      {"same uid again", [](AccountState& a) { return a.set_account("12345"); }, false, {"12345", 1}},
      {"switch to 678", [](AccountState& a) { return a.set_account("678"); }, true, {"678", 2}},
      {"non-digit uid signs out", [](AccountState& a) { return a.set_account("12a45"); }, true, {"", 3}},
      {"non-digit uid while signed out", [](AccountState& a) { return a.set_account("12a45"); }, false, {"", 3}},
      {"empty uid while signed out", [](AccountState& a) { return a.set_account(""); }, false, {"", 3}},
      {"clear while signed out",
       [](AccountState& a) {
         a.clear_account();
         return true;
       },
       true,
       {"", 4}},
      {"sign in again", [](AccountState& a) { return a.set_account("9"); }, true, {"9", 5}},
      {"clear",
       [](AccountState& a) {
         a.clear_account();
         return true;
       },
       true,
       {"", 6}},
  };
  // The rows share one account, so each builds on the generation left by the row before: 12345
  // gives 1, 678 gives 2, the malformed uid gives 3, and clearing while already signed out still
  // gives 4.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    fakes.log->clear();
    EXPECT_EQ(s.act(account), s.changed);
    EXPECT_EQ(account.snapshot(), s.after);
    EXPECT_EQ(fakes.log->calls(), s.changed ? switch_cleanup_calls() : std::vector<std::string>{});
  }
}

TEST_F(AccountTest, CapturedAccountGoesStaleOnSignOutAndIn) {
  ASSERT_TRUE(account.set_account("12345"));
  auto captured = account.current_account();
  ASSERT_TRUE(captured);
  EXPECT_TRUE(account.ensure_account_unchanged(*captured));

  account.clear_account();
  // Being signed out is reported ahead of being changed, although the generation has also moved
  // from 1 to 2.
  auto st = account.ensure_account_unchanged(*captured);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "请先确认下载站登录状态，再使用授权功能");

  ASSERT_TRUE(account.set_account("12345"));  // same member, generation 3
  EXPECT_EQ(account.snapshot(), (StationAccount{"12345", 3}));
  st = account.ensure_account_unchanged(*captured);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "账号已变化，原操作已停止");
  // The generation matches here, so the uid alone causes the refusal; both have to agree.
  EXPECT_FALSE(account.ensure_account_unchanged(StationAccount{"999", 3}));
}

TEST_F(AccountTest, CleanUpsRunOutsideTheAccountLock) {
  // Each clean-up reads the account from another thread; that would block forever if
  // the account lock were still held.
  std::vector<StationAccount> seen;
  fakes.during = [&](const std::string&) {
    auto f = std::async(std::launch::async, [&] { return account.snapshot(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    seen.push_back(f.get());
  };
  ASSERT_TRUE(account.set_account("42"));
  // One entry per clean-up, each showing 42 at generation 1: the change is in place before the
  // first clean-up runs.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s, (StationAccount{"42", 1}));
}

TEST_F(AccountTest, AThrowingCleanUpDoesNotStopTheOthers) {
  fakes.during = [](const std::string& what) {
    if (what == "cancel_account_tasks") throw std::runtime_error("boom");
  };
  account.clear_account();
  // The full ordered list is still logged, so the exception ends only its own clean-up and does
  // not escape clear_account.
  EXPECT_EQ(fakes.log->calls(), switch_cleanup_calls());
}

}  // namespace
}  // namespace qel
