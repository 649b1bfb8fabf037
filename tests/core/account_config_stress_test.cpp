// Account switches, configuration writes and account checks from many threads at once:
// nothing deadlocks and no change is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/config.hpp"
#include "core/core_fakes.hpp"
#include "platform/stuck_watch_support.hpp"

namespace qel {
namespace {

using nlohmann::json;

TEST(AccountConfigStress, ConcurrentSwitchesWritesAndChecks) {
  testing::ConfigFixtureEnv fx;
  testing::FakeNeighbourSet fakes;
  // Every clean-up takes a lock of its own and looks at the account, as real owners do.
  std::mutex owner_lock;
  std::unique_ptr<AccountState> account_holder;
  fakes.during = [&](const std::string&) {
    std::lock_guard lock(owner_lock);
    (void)account_holder->snapshot();
  };
  Neighbours neighbours = fakes.make();
  account_holder = std::make_unique<AccountState>(neighbours);
  AccountState& account = *account_holder;
  ConfigStore store(fx.make());
  RecordingEventSink events;

  constexpr int kRounds = 150;
  std::atomic<std::uint64_t> changes{0};
  std::atomic<int> stale_seen{0};
  std::atomic<bool> failed_write{false};
  std::atomic<long> steps{0};

  auto switcher = [&](int seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kRounds; ++i, ++steps) {
      switch (rng() % 3) {
        case 0: changes += account.set_account(std::to_string(rng() % 4 + 1)); break;
        case 1: changes += account.set_account(rng() % 2 ? "" : "x9"); break;
        default:
          account.clear_account();
          ++changes;
          break;
      }
    }
  };
  // Each writer owns one key; the last value of each must survive in memory and on disk.
  auto writer = [&](std::string key) {
    for (int i = 1; i <= kRounds / 3; ++i, ++steps) {
      if (!set_config(store, account, neighbours, events, key, i)) failed_write = true;
      if (i % 10 == 0) {
        // The sign-out path: configuration lock, then the account lock inside it.
        if (!set_config(store, account, neighbours, events, "authToken", "")) failed_write = true;
        ++changes;
      }
    }
  };
  auto checker = [&] {
    for (int i = 0; i < kRounds; ++i, ++steps) {
      auto cur = account.current_account();
      if (!cur) continue;
      std::this_thread::yield();
      auto st = account.ensure_account_unchanged(*cur);
      if (!st) {
        EXPECT_TRUE(st.error() == kAccountChangedText || st.error() == kSignInFirstText) << st.error();
        ++stale_seen;
      }
    }
  };
  auto reader = [&] {
    for (int i = 0; i < kRounds; ++i, ++steps) (void)store.snapshot();
  };

  testing::finish_unless_stuck(steps, [&] {
    std::vector<std::thread> threads;
    for (int s = 0; s < 4; ++s) threads.emplace_back(switcher, s + 1);
    threads.emplace_back(writer, "volume");
    threads.emplace_back(writer, "dlThreads");
    threads.emplace_back(writer, "reziUrl");
    for (int c = 0; c < 3; ++c) threads.emplace_back(checker);
    threads.emplace_back(reader);
    for (auto& t : threads) t.join();
  });

  EXPECT_FALSE(failed_write.load());
  EXPECT_EQ(account.snapshot().generation, changes.load());
  json memory = store.snapshot();
  json disk = load_config(fx.make());
  for (const char* key : {"volume", "dlThreads", "reziUrl"}) {
    EXPECT_EQ(memory[key], kRounds / 3) << key;
    EXPECT_EQ(disk[key], kRounds / 3) << key;
  }
  EXPECT_EQ(events.named(event::kAccountChanged).size(), 3u * (kRounds / 3 / 10));
}

}  // namespace
}  // namespace qel
