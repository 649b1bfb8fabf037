// The join's locks under load from every side at once: record merges, the live join set and
// taken, cancellations arriving with the configuration lock held (as set_config and the
// account switch deliver them) and real account switches.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/file_helpers.hpp"
#include "join/join_diagnostic.hpp"
#include "join/join_record.hpp"
#include "join_test_support.hpp"
#include "platform/stuck_watch_support.hpp"

namespace qel::join {
namespace {

using nlohmann::json;

constexpr char kLockId[] = "stress";

void start_record(testing::JoinFixture& f, const std::string& uid) {
  ASSERT_TRUE(save_join_diagnostic(f.data.path(), {{"events", json::array()},
                                                   {"id", kLockId},
                                                   {"owner", sha256_hex(uid)},
                                                   {"schema", 1},
                                                   {"state", "preparing"},
                                                   {"updatedAt", 0}}));
}

// The cancel path as a configuration change runs it: configuration lock, then the join's
// flag, the join state lock and, under it, a record merge.
void cancel_under_configuration_lock(JoinShared& join, std::mutex& configuration) {
  std::lock_guard config(configuration);
  join.request_cancel();
  join.with_state([&](std::optional<JoinState>& state) {
    if (state) record_join_status(join, state->request_id, {{"state", "cancelled"}, {"message", "c"}});
  });
}

TEST(JoinLocks, NoMergeIsLostWhileTheJoinIsSetTakenAndCancelled) {
  testing::JoinFixture f;
  start_record(f, "1001");
  std::mutex configuration;
  constexpr int kMergers = 4, kMerges = 10;  // 40 events: all fit in the kept 48
  std::atomic<long> steps{0};
  testing::finish_unless_stuck(steps, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kMergers; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kMerges; ++i, ++steps)
          record_join_status(*f.join, kLockId,
                             {{"state", "waiting"}, {"message", std::to_string(t) + "-" + std::to_string(i)}});
      });
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i, ++steps) {
        f.join->set_state(JoinState{"another", "/g", "", json::object(), 600});
        f.join->take_state();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i, ++steps) cancel_under_configuration_lock(*f.join, configuration);
    });
    for (auto& t : threads) t.join();
  });
  const json record = load_join_diagnostic(f.data.path(), *f.account).value();
  std::set<std::string> messages;
  for (const auto& e : record["events"]) messages.insert(e["message"].get<std::string>());
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kMergers * kMerges));
}

TEST(JoinLocks, AccountSwitchesDoNotDeadlockTheJoin) {
  testing::JoinFixture f;
  start_record(f, "1001");
  std::mutex configuration;
  std::atomic<long> steps{0};
  testing::finish_unless_stuck(steps, [&] {
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i, ++steps) {
        std::lock_guard config(configuration);
        f.account->set_account(i % 2 ? "1001" : "2002");
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i, ++steps) {
        f.join->set_state(JoinState{kLockId, "/g", "", json::object(), 600});
        cancel_under_configuration_lock(*f.join, configuration);
      }
    });
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i, ++steps)
          record_join_status(*f.join, kLockId, {{"state", "waiting"}, {"message", std::to_string(t * 1000 + i)}});
      });
    for (auto& t : threads) t.join();
  });
  // Whatever won, the file is one whole record.
  EXPECT_TRUE(json::parse(testing::read_file(f.data / "join-diagnostic-latest.json")).is_object());
}

}  // namespace
}  // namespace qel::join
