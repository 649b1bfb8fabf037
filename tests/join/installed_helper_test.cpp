// The helper as the client installs it, started by the stand-in game from its loader: what it
// writes is read back by the client's own readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_program.hpp"
#include "join/helper_install.hpp"
#include "join/join_state.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;

TEST(InstalledHelper, TheGameLoadsItAndTheClientReadsWhatItWrites) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it runs the helper in LuaJIT through the shell, and no LuaJIT for Windows is here";
#endif
  qel::testing::TempDir tmp;
  const fs::path root = tmp.path() / "BeamNG.drive";
  fs::create_directories(root / "mods");
  auto account = std::make_shared<AccountState>();
  account->set_account("1001");
  HelperInstallEnv env{account, []() -> Result<bool> { return false; }, [] { return std::uint64_t{1700000000}; }};
  auto installed = install_join_helper(env, account->snapshot(), root / "mods");
  ASSERT_TRUE(installed) << installed.error();

  // The heartbeat file's own time is real, so the game's clock starts at the real now.
  const std::uint64_t started = unix_time_s();
  const fs::path copies = tmp.path() / "statuses";
  const std::string command = "luajit '" + std::string(QEL_SOURCE_DIR) + "/tests/game-helper/play_installed.lua' '" +
                              QEL_SOURCE_DIR + "' '" + installed->string() + "' '" + copies.string() + "' " +
                              std::to_string(started) + " 2>&1";
  FILE* game = ::popen(command.c_str(), "r");
  ASSERT_NE(game, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, game)) out += buf;
  ASSERT_EQ(::pclose(game), 0) << out;

  std::vector<std::string> states;
  for (int n = 1; fs::exists(copies / std::to_string(n)); ++n) {
    const auto status = read_join_status_file(copies / std::to_string(n));
    ASSERT_TRUE(status.is_object()) << n;
    EXPECT_EQ(status["id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(status["at"].is_number_unsigned()) << n;
    states.push_back(status["state"].get<std::string>());
  }
  EXPECT_EQ(states, (std::vector<std::string>{"joining", "resources", "loading_map", "connected"}));

  // The heartbeat proves to the folder detection which folder this game uses.
  game_directory::GameProcess process{root / "BeamNG.drive.x64", started, 4242};
  EXPECT_TRUE(game_directory::scan_probe_directories(*installed, process, [&] { return started + 2; }));
}

TEST(InstalledHelper, TheFakeGameRunsTheInstalledLoaderAndItsHeartbeatAppears) {
  QEL_SKIP_WITHOUT_FAKES();
  qel::testing::TempDir tmp;
  const fs::path root = tmp.path() / "BeamNG.drive";
  fs::create_directories(root / "mods");
  auto account = std::make_shared<AccountState>();
  account->set_account("1001");
  HelperInstallEnv env{account, []() -> Result<bool> { return false; }, [] { return unix_time_s(); }};
  auto installed = install_join_helper(env, account->snapshot(), root / "mods");
  ASSERT_TRUE(installed) << installed.error();

  const std::uint64_t started = unix_time_s();
  auto game = qel::testing::FakeProgram::start("game", tmp.path() / "bin", "BeamNG.drive.x64",
                                               {"--user-folder", installed->string()});
  ASSERT_NE(game, nullptr);
  // The game writes the file in place, so it is empty for a moment after it appears: wait for
  // a whole heartbeat, not for the name.
  const fs::path beat = *installed / "settings" / "qel-download-join-directory-active.json";
  auto whole_heartbeat = [&] {
    // A missing file reads as no bytes, which do not parse.
    const auto value = nlohmann::json::parse(qel::testing::read_file(beat), nullptr, false);
    return value.is_object() && value.contains("id");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!whole_heartbeat() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(whole_heartbeat()) << "no heartbeat from the installed helper";
  game_directory::GameProcess process{game->image(), started, static_cast<std::uint32_t>(game->pid())};
  EXPECT_TRUE(game_directory::scan_probe_directories(*installed, process, [] { return unix_time_s(); }));
}

}  // namespace
}  // namespace qel::join
