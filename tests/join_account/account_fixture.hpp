/*
 * Gives each test its own folders, configuration, account and login cache, and joins them in
 * env(). The callbacks in that environment read the fixture's members when they are called, so a
 * test can change the configuration or a flag and see the effect through an environment built
 * earlier.
 */
#pragma once
// A signed-in site account, a launcher installation and a data folder in a temporary folder,
// with the account environment the BeamMP account functions take.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "join/join_service.hpp"
#include "join/launcher_config.hpp"
#include "join_account/account_record.hpp"
#include "platform/mode_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::test {

// The environment's callbacks hold a pointer to the fixture, so an environment must not outlive
// the test that made it.
class AccountFixture : public ::testing::Test {
 public:
  void SetUp() override {
    data_dir = tmp.path() / "data";
    launcher_dir = tmp.path() / "BeamMP";
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(launcher_dir);
    // The launcher only has to exist as a file for its path to resolve; it is not run here.
    qel::testing::write_file(launcher_dir / "BeamMP-Launcher.exe", "launcher");
    set_config("launcherPath", (launcher_dir / "BeamMP-Launcher.exe").string());
    set_config("dlPath", (launcher_dir / "Resources").string());
    account->set_account("10001");
  }

  void set_config(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(config_mutex);
    config[key] = std::move(value);
  }

  BeammpAccountEnv env() {
    BeammpAccountEnv e;
    e.data_dir = data_dir;
    e.account = account;
    e.cache = cache;
    e.load_config = [this] {
      // The copy is made while the lock is held, so the caller works on a snapshot that later
      // set_config calls cannot alter.
      std::lock_guard lock(config_mutex);
      return config;
    };
    auto checks = join::make_join_service();
    e.resolve_launcher_paths = [checks](const nlohmann::json& cfg) {
      return checks->resolve_launcher_paths(cfg, join::launcher_beside_download_folder(cfg));
    };
    e.join_in_progress = [this] { return join_running; };
    e.game_process_running = [this]() -> Result<bool> { return game_running; };
    e.protection_key_file = tmp.path() / "protection" / "user.key";
    // A fixed clock keeps times taken from the environment repeatable.
    e.now_ms = [] { return std::uint64_t{1700000000000}; };
    return e;
  }

  // The record path of the current scope.
  std::filesystem::path record_path() {
    // EXPECT is used because ASSERT needs a function returning void; on failure the caller gets an
    // empty path.
    auto location = beammp_account_record_location(env());
    EXPECT_TRUE(location) << (location ? "" : location.error());
    return location ? location->path : std::filesystem::path();
  }
  std::string scope() {
    auto location = beammp_account_record_location(env());
    return location ? location->scope : std::string();
  }

  qel::testing::TempDir tmp;
  std::filesystem::path data_dir;
  std::filesystem::path launcher_dir;
  std::mutex config_mutex;
  nlohmann::json config = default_config();
  // Must stay declared before the account, whose initializer takes this pointer: members are
  // initialized in declaration order.
  std::shared_ptr<BeammpLoginCache> cache = std::make_shared<BeammpLoginCache>();
  // Account switches drop the login cache, as in the client.
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>(Neighbours{nullptr, nullptr, cache});
  bool join_running = false;
  bool game_running = false;
};

}  // namespace qel::test
