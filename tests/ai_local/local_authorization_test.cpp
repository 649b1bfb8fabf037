// The grant of local access: generations, tokens, checks and who switches it off.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ai_local/local_authorization.hpp"

namespace qel {
namespace {

// Calls the grant functions directly on a LocalOperationContext and compares both their answers
// and the state behind authorization(). Three tests build a context of their own, so their
// generations count from 0; the last asks for the shared one. The roots are only names here:
// nothing is read from or written to them. The calls in a test build on each other, since
// switching on, switching off and a failed switch-on each move the generation by one.
const LocalRoots kRoots = {{"game", "/srv/game"}, {"downloads", "/srv/mods"}};

bool is_token(const std::string& t) {
  return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(LocalGrant, EveryCallStartsAGenerationAndOnlyTheLatestGrantWorks) {
  LocalOperationContext ctx("/srv/backups");
  EXPECT_EQ(ctx.authorization().generation, 0u);
  EXPECT_FALSE(ctx.authorization().enabled);
  EXPECT_EQ(check_local_grant(ctx, "", 0).error(), std::string(kGrantStoppedText));

  // Switching off what is already off still moves the generation from 0 to 1. The roots and Full
  // mode passed along are dropped: the answer shows no roots and "read".
  auto off = set_local_authorization(ctx, "", false, kRoots, LocalMode::Full);  // off -> off
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (nlohmann::json{{"enabled", false},
                                  {"grant", ""},
                                  {"generation", 1},
                                  {"roots", nlohmann::json::object()},
                                  {"mode", "read"}}));

  auto first = set_local_authorization(ctx, "10001", true, kRoots, LocalMode::Workspace);
  auto second = set_local_authorization(ctx, "10001", true, kRoots, LocalMode::Full);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["generation"], 2);
  EXPECT_EQ((*second)["generation"], 3);
  EXPECT_EQ((*second)["mode"], "full");
  EXPECT_EQ((*second)["roots"], (nlohmann::json{{"downloads", "/srv/mods"}, {"game", "/srv/game"}}));
  const std::string g1 = (*first)["grant"], g2 = (*second)["grant"];
  EXPECT_TRUE(is_token(g1) && is_token(g2));
  EXPECT_NE(g1, g2);
  // Token and generation must both match: the old token fails with the current generation 3, and
  // the current token fails with the old generation 2.
  EXPECT_FALSE(check_local_grant(ctx, g1, 3));
  EXPECT_FALSE(check_local_grant(ctx, g2, 2));
  EXPECT_TRUE(check_local_grant(ctx, g2, 3));
  // The returned callable looks at the context anew at each call, so the same object passes here
  // and gives the stopped sentence after the revocation below.
  auto still = grant_still_valid(ctx, g2, 3);
  EXPECT_TRUE(still());

  // A wrong grant switches nothing off; the right one does, once.
  EXPECT_FALSE(revoke_matching_grant(ctx, g1));
  EXPECT_EQ(ctx.authorization().generation, 3u);
  EXPECT_TRUE(ctx.authorization().enabled);
  EXPECT_TRUE(revoke_matching_grant(ctx, g2));
  EXPECT_EQ(ctx.authorization().generation, 4u);
  EXPECT_FALSE(revoke_matching_grant(ctx, g2));
  EXPECT_EQ(still().error(), std::string(kGrantStoppedText));
  const LocalAuthorization& a = ctx.authorization();
  EXPECT_TRUE(a.owner_uid.empty() && a.grant.empty() && a.roots.empty() && a.mode == LocalMode::Read);
}

TEST(LocalGrant, AGrantThatCannotBeMadeLeavesAccessFullyOff) {
  LocalOperationContext ctx("/srv/backups");
  ASSERT_TRUE(set_local_authorization(ctx, "10001", true, kRoots, LocalMode::Full));
  // A grant is already in force at generation 1. The failed renewal must not leave it standing:
  // the generation goes to 2 and the old token, owner and roots are cleared.
  ctx.new_id = [] { return Result<std::string>(Error{std::string(kNoOperationIdText)}); };
  auto failed = set_local_authorization(ctx, "10001", true, kRoots, LocalMode::Full);
  EXPECT_EQ(failed.error(), "无法创建操作标识");
  const LocalAuthorization& a = ctx.authorization();
  EXPECT_EQ(a.generation, 2u);
  EXPECT_FALSE(a.enabled);
  EXPECT_TRUE(a.owner_uid.empty() && a.grant.empty() && a.roots.empty() && a.mode == LocalMode::Read);
}

TEST(LocalGrant, OwnerCheckFollowsTheSignedInAccount) {
  LocalOperationContext ctx("/srv/backups");
  Neighbours n;
  // This link lets the account switch below reach the same context that the test inspects.
  n.ai_local = std::make_shared<LocalAccess>(ctx);
  AccountState account(n);
  account.set_account("10001");
  EXPECT_EQ(check_local_owner(ctx, account).error(), "本机授权所属账号已变化");  // off: no owner
  ASSERT_TRUE(set_local_authorization(ctx, "10001", true, kRoots, LocalMode::Read));
  EXPECT_TRUE(check_local_owner(ctx, account));
  // The account switch switches the real grant off.
  account.set_account("10002");
  EXPECT_FALSE(ctx.authorization().enabled);
  EXPECT_EQ(check_local_owner(ctx, account).error(), "本机授权所属账号已变化");
  account.clear_account();
  // The owner is empty here too, so this also shows that a missing sign-in is reported before an
  // owner mismatch.
  EXPECT_EQ(check_local_owner(ctx, account).error(), std::string(kSignInFirstText));
}

TEST(LocalGrant, ConcurrentFirstUsesShareOneContext) {
  std::vector<std::thread> threads;
  std::vector<LocalOperationContext*> seen(8);
  // Each thread writes only its own element of a vector sized beforehand, so the results need no
  // lock.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &local_operation_context(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<LocalOperationContext*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->repair_backup_dir().filename(), "ai-repair-backups");
}

}  // namespace
}  // namespace qel
