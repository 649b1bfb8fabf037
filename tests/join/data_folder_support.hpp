#pragma once
// The common start of the join record's and the diagnostics tests: a temporary folder
// holding the client's data folder with its logs folder, a site account and a clock the
// test moves.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/account.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::test {

struct DataFolder {
  explicit DataFolder(std::uint64_t start) : now(start) { std::filesystem::create_directories(data / "logs"); }

  testing::TempDir t;
  std::filesystem::path data = t / "data";
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  std::atomic<std::uint64_t> now;
};

}  // namespace qel::test
