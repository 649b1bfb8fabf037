#include "join/join_state.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <iostream>
#include <thread>

#include "join_test_support.hpp"
#include "platform/other_user_support.hpp"
#include "platform/links_support.hpp"
#include "platform/start_line_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

JoinRequest sample_request() {
  JoinRequest r;
  r.expires_at = 1'700'000'600;
  r.host = "8.8.8.8";
  r.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.name = "主服";
  r.port = 30814;
  r.required_mod_count = 2;
  return r;
}

TEST(JoinRequestFile, BytesExactBeforeAndAfterFinish) {
  TempDir game;
  JoinRequest r = sample_request();
  r.auth_endpoint = "http://127.0.0.1:40000/" + std::string(64, 'f');
  json request = join_request_json(r);
  ASSERT_TRUE(write_join_request(game.path(), request));
  const fs::path file = game / "settings/qel-download-join.json";
  const std::string first =
      R"({"authEndpoint":"http://127.0.0.1:40000/)" + std::string(64, 'f') +
      R"(","cancelled":false,"expectedUsername":null,"expiresAt":1700000600,"gameLoginOnly":false,)"
      R"("host":"8.8.8.8","id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"主服","port":30814,)"
      R"("requiredModCount":2,"useCurrentLogin":false})";
  EXPECT_EQ(read_file(file), first);

  request["finished"] = true;
  ASSERT_TRUE(write_join_request(game.path(), request));
  std::string finished = first;
  finished.insert(finished.find(",\"gameLoginOnly\""), ",\"finished\":true");
  EXPECT_EQ(read_file(file), finished);
}

TEST(JoinRequestFile, OnlyItsOwnerCanReadIt) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Linux only: the file is guarded by its mode; Windows gives it the owner-only access list, which Wine does not store";
#else
  // Shared folders, as a game's user folder may well be: only the file's own mode protects it.
  TempDir game;
  fs::create_directories(game / "settings");
  fs::permissions(game.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(game / "settings", fs::status(game.path()).permissions());
  const fs::path file = game / "settings/qel-download-join.json";
  write_file(file, "{}");
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  JoinRequest r = sample_request();
  r.auth_endpoint = "http://127.0.0.1:40000/" + std::string(64, 'f');
  json request = join_request_json(r);
  for (const char* write : {"first write over an older readable file", "rewrite after finish"}) {
    SCOPED_TRACE(write);
    ASSERT_TRUE(write_join_request(game.path(), request));
    request["finished"] = true;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto other = qel::testing::run_as_nobody([&] {
      const int fd = ::open(file.c_str(), O_RDONLY);
      return fd < 0 && errno == EACCES ? 0 : 1;
    });
    if (!other) {
      std::cout << qel::testing::kOtherUserSkipped << "\n";
      continue;
    }
    EXPECT_EQ(*other, 0) << "another user could open the request file";
  }
#endif
}

TEST(JoinRequestFile, LinkAtThePathIsRefusedAndTheOldFileKept) {
  TempDir game, outside;
  fs::create_directories(game / "settings");
  write_file(outside / "victim.json", "keep");
  qel::testing::PlantedLinks links;
  QEL_PLANT_LINK(links, outside / "victim.json", game / "settings/qel-download-join.json");
  auto written = write_join_request(game.path(), join_request_json(sample_request()));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "拒绝写入链接文件");
  EXPECT_EQ(read_file(outside / "victim.json"), "keep");
  EXPECT_TRUE(fs::is_symlink(game / "settings/qel-download-join.json"));
}

TEST(JoinRequestFile, DeadlineIsTenMinutesOnEvenBefore1970) {
  EXPECT_EQ(join_deadline(1'700'000'000), 1'700'000'600u);
  EXPECT_EQ(join_deadline(0), 600u);
}

TEST(JoinStatus, FreshWhileYoungerThanEightSeconds) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    std::uint64_t at, now;
    bool fresh;
  } cases[] = {{now - 7, now, true},
               {now - 8, now, false},
               {now + 30, now, true},
               {now, now, true},
               {1, 0, true}};  // clock before 1970
  for (const auto& c : cases) EXPECT_EQ(status_is_fresh(c.at, c.now), c.fresh) << c.at << " at " << c.now;
}

TEST(JoinStatus, StatusFileReadsAsNullUnlessItIsOneSmallPlainFile) {
  TempDir game, outside;
  const fs::path settings = game / "settings";
  fs::create_directories(settings);
  const fs::path file = settings / "qel-download-join-status.json";
  const std::string padded_max = R"({"stage":3})" + std::string(131072 - 11, ' ');

  EXPECT_EQ(read_join_status_file(game.path()), nullptr) << "missing";
  write_file(file, padded_max);
  EXPECT_EQ(read_join_status_file(game.path()), json({{"stage", 3}})) << "131,072 bytes";
  write_file(file, padded_max + " ");
  EXPECT_EQ(read_join_status_file(game.path()), nullptr) << "131,073 bytes";
  write_file(file, "{\"stage\":");
  EXPECT_EQ(read_join_status_file(game.path()), nullptr) << "not JSON";
  write_file(file, std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_EQ(read_join_status_file(game.path()), nullptr) << "nested too deep";

  write_file(file, R"({"stage":3})");
  fs::create_hard_link(file, outside / "second-name");
  EXPECT_EQ(read_join_status_file(game.path()), nullptr) << "hard link";
  fs::remove(file);
  write_file(outside / "real.json", R"({"stage":3})");
  qel::testing::PlantedLinks links;
  if (qel::testing::plant_for_case(links, outside / "real.json", file)) {
    EXPECT_EQ(read_join_status_file(game.path()), nullptr) << "link";
    fs::remove(file);
  }
  fs::create_directory(file);
  EXPECT_EQ(read_join_status_file(game.path()), nullptr) << "folder";
  fs::remove(file);
#ifndef _WIN32  // Wine has no FIFO
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_join_status_file(game.path()), nullptr) << "FIFO (must not wait for a writer)";
#endif
}

TEST(JoinFlags, RacingPreparationsLetExactlyOneThrough) {
  testing::JoinFixture f;
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    f.join->join_check_running.store(false);
    testing::StartLine start(kThreads);
    std::atomic<int> through{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        EXPECT_TRUE(start.arrive_and_wait());
        if (!f.join->join_check_running.exchange(true)) ++through;
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(through.load(), 1) << "round " << round;
  }
}

TEST(JoinFlags, InProgressAndCancelledFollowTheStateAndFlags) {
  testing::JoinFixture f;
  JoinShared& join = *f.join;
  EXPECT_FALSE(join.join_in_progress());
  join.join_check_running.store(true);
  EXPECT_TRUE(join.join_in_progress()) << "during a preparation";
  join.join_check_running.store(false);
  join.set_state(JoinState{"r1", "/g", "", json::object(), 600});
  EXPECT_TRUE(join.join_in_progress()) << "while the state exists";
  join.set_state(JoinState{"r2", "/g", "", json::object(), 600});
  EXPECT_EQ(join.with_state([](auto& s) { return s->request_id; }), "r2") << "a new join replaces the old";
  auto taken = join.take_state();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(join.join_in_progress()) << "after the state is taken";
  EXPECT_FALSE(join.take_state());

  EXPECT_TRUE(join.check_join_cancelled());
  join.request_cancel();
  auto cancelled = join.check_join_cancelled();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "已取消进服");
  // A preparation clears a cancellation left from before it started.
  join.join_cancel_requested.store(false);
  EXPECT_TRUE(join.check_join_cancelled());
}

}  // namespace
}  // namespace qel::join
