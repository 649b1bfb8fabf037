#pragma once
// A join's shared state over a temporary data folder, a signed-in account, a clock the test
// moves and a captured startup log.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "join/join_state.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::testing {

struct JoinFixture {
  TempDir data;
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  std::atomic<std::uint64_t> now{1'700'000'000};
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::unique_ptr<join::JoinShared> join;

  JoinFixture() {
    account->set_account("1001");
    join::JoinEnv env;
    env.data_dir = data.path();
    env.account = account;
    env.now_s = [this] { return now.load(); };
    env.log_startup = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    join = std::make_unique<join::JoinShared>(std::move(env));
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex);
    return log;
  }
};

}  // namespace qel::testing
