/*
 * Runs guide_apply_path against a real configuration file in a temporary folder and compares four
 * things: the answer, the file, the store's memory and the recorded clean-up calls. Rig creates
 * the store on first use, so a case first changes the rig's fields or the file and then calls
 * apply, which empties the call log and hands over callbacks that read those fields. Accepted
 * requests, refused ones and a save that never reaches the file are covered one call at a time.
 * The last test runs the same function beside set_config and probe cancels on several threads and
 * compares memory with the file afterwards.
 */
#include "game_directory/apply_path.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/account.hpp"
#include "core/core_fakes.hpp"
#include "platform/stuck_watch_support.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The calls expected once a save has been reported as done. Order counts: the vectors are compared
// entry by entry, so a missing, extra or reordered call fails. The first entry also fixes the
// arguments, the first of them empty.
const std::vector<std::string> kCleanups = {"set_local_authorization(,off,0)", "cancel_own_directory_probe",
                                            "clear_beammp_auth_cache"};

// The callbacks from env() capture this and read running, reported and launcher_error when called,
// so those may change up to the request itself. The rig must stay where it was built for as long
// as such an environment is in use.
struct Rig {
  testing::ConfigFixtureEnv files;
  testing::FakeNeighbourSet set;
  // Initialised from files, so files has to stay declared above it.
  fs::path resources = files.dir.path() / "BeamMP" / "Resources";
  std::string reported;        // the launcher's resourcesPath
  std::string launcher_error;  // non-empty: the launcher configuration cannot be read
  bool running = false;        // a download with its cancel flag not set
  // Copied into the store's environment by the first config() call; set later, it has no effect on
  // that store.
  std::function<Status(const fs::path&, std::string_view)> write_file;  // replaces the save
  std::unique_ptr<ConfigStore> store;

  // The defaults describe a request that is accepted: the folder exists, the launcher reports
  // exactly its path, and dlPath is "/old". A refusal case then has to spoil just one of these.
  explicit Rig(const std::string& config_json = R"({"agreed":true,"authToken":"tok","dlPath":"/old","volume":0.5})") {
    fs::create_directories(resources);
    reported = resources.string();
    testing::write_file(files.config_path(), config_json);
  }
  // Loading waits for the first use so that a test can still rewrite the file or replace the save.
  // Later calls return the same store and do not read the file again.
  ConfigStore& config() {
    if (!store) {
      ConfigEnv env = files.make();
      if (write_file) env.write_file = write_file;
      store = std::make_unique<ConfigStore>(env);
      store->load();
    }
    return *store;
  }
  ApplyPathEnv env() {
    ApplyPathEnv e;
    e.download_running = [this] { return running; };
    e.read_launcher_config = [this]() -> Result<json> {
      if (!launcher_error.empty()) return Error{launcher_error};
      return json{{"installed", true}, {"resourcesPath", reported}};
    };
    return e;
  }
  Result<json> apply(const std::string& path, const std::string& expected) {
    ConfigStore& cfg = config();
    // Emptied after the store is loaded, so the log holds the calls of this one request.
    set.log->clear();
    return guide_apply_path(path, expected, cfg, set.make(), env());
  }
};

TEST(GuideApplyPath, SavesTheFolderCleansUpAndAnswersThePageCopy) {
  struct Case {
    std::string name, config, expected;
  } cases[] = {
      {"from another folder", R"({"authToken":"tok","dlPath":"/old","volume":0.5})", "/old"},
      {"dlPath missing, empty expectation", R"({"authToken":"tok","volume":0.5})", ""},
      {"dlPath not a text", R"({"authToken":"tok","dlPath":7,"volume":0.5})", ""},
      {"the same folder again", "", "<resources>"},
  };
  // A copy, because two fields are completed below with the temporary path, which is known once
  // the rig exists.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.config.empty())
      c.config = json{{"authToken", "tok"}, {"dlPath", rig.resources.string()}, {"volume", 0.5}}.dump();
    if (c.expected == "<resources>") c.expected = rig.resources.string();
    // Has to come before apply, whose first use of the store loads this text in place of the
    // constructor's.
    testing::write_file(rig.files.config_path(), c.config);
    auto answer = rig.apply(rig.resources.string(), c.expected);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["dlPath"], rig.resources.string());
    EXPECT_EQ((*answer)["volume"], 0.5);
    EXPECT_FALSE(answer->contains("authToken"));
    EXPECT_EQ(rig.set.log->calls(), kCleanups);
    EXPECT_EQ(rig.store->snapshot()["dlPath"], rig.resources.string());
    EXPECT_EQ(rig.store->snapshot()["authToken"], "tok");
    // Reads the file anew through a second environment; the snapshots above prove memory alone.
    EXPECT_EQ(load_config(rig.files.make())["dlPath"], rig.resources.string());
  }
}

TEST(GuideApplyPath, RefusalsBeforeTheSaveChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string path;      // "" : the resources folder
    std::string expected;  // what the page showed
    std::string sentence;
  } cases[] = {
      {"a download is running", [](Rig& r) { r.running = true; }, "", "/old", kDownloadRunningText},
      {"launcher configuration unreadable", [](Rig& r) { r.launcher_error = "启动器配置无法读取"; }, "", "/old",
       "启动器配置无法读取"},
      {"no resources folder reported", [](Rig& r) { r.reported.clear(); }, "", "/old", kDetectionChangedText},
      {"letter case differs", [](Rig& r) { r.reported = (r.resources.parent_path() / "resources").string(); }, "",
       "/old", kDetectionChangedText},
      {"trailing separator differs", [](Rig& r) { r.reported += "/"; }, "", "/old", kDetectionChangedText},
      {"folder gone", [](Rig& r) { fs::remove(r.resources); }, "", "/old", kTargetMissingText},
      {"a file, not a folder",
       [](Rig& r) {
         // A file cannot be created under the name of an existing folder, so the folder goes
         // first.
         fs::remove(r.resources);
         testing::write_file(r.resources, "x");
       },
       "", "/old", kTargetMissingText},
      {"download folder changed meanwhile", [](Rig&) {}, "", "/elsewhere", kCurrentChangedText},
      {"empty expectation with a folder set", [](Rig&) {}, "", "", kCurrentChangedText},
      {"save refused", [](Rig& r) { r.files.write_fails = true; }, "", "/old",
       "无法替换保存文件，原数据已保留，请检查权限或文件占用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    // Taken after arrange, so that the comparison shows what the request changed and not what the
    // set-up did.
    const std::string before = testing::read_file(rig.files.config_path());
    auto answer = rig.apply(c.path.empty() ? rig.resources.string() : c.path, c.expected);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_TRUE(rig.set.log->calls().empty());
    EXPECT_EQ(testing::read_file(rig.files.config_path()), before);
    EXPECT_EQ(rig.store->snapshot()["dlPath"], "/old");
  }
}

TEST(GuideApplyPath, AFailedProofKeepsMemoryButTheCleanupsHappened) {
  Rig rig;
  // The save reports success but the file never changes.
  rig.write_file = [](const fs::path&, std::string_view) -> Status { return {}; };
  // An error together with the three logged clean-ups shows that the mismatch is noticed after
  // they ran. Memory stays at "/old" and so still agrees with the untouched file.
  auto answer = rig.apply(rig.resources.string(), "/old");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kConfigNotWrittenText);
  EXPECT_EQ(rig.set.log->calls(), kCleanups);
  EXPECT_EQ(rig.store->snapshot()["dlPath"], "/old");
}

// guide_apply_path, set_config and the join's cancel (which runs the probe cancel without the
// configuration lock) from many threads: every clean-up takes a lock of its own and looks at
// the account, as the real owners do; nothing deadlocks.
TEST(GuideApplyPath, StressAgainstSetConfigAndJoinCancel) {
  Rig rig;
  fs::path other = rig.files.dir.path() / "Other";
  fs::create_directories(other);
  ConfigStore& cfg = rig.config();
  std::mutex owner_lock;
  std::unique_ptr<AccountState> account;
  // account is still null here, as it is built from the neighbours made below. No clean-up may run
  // before it is filled, or this callback would dereference null.
  rig.set.during = [&](const std::string&) {
    std::lock_guard lock(owner_lock);
    (void)account->snapshot();
  };
  Neighbours neighbours = rig.set.make();
  account = std::make_unique<AccountState>(neighbours);
  RecordingEventSink events;
  // Guards rig.reported, which both applying threads write and the launcher callback reads.
  std::mutex reported_lock;
  ApplyPathEnv env;
  env.download_running = [] { return false; };
  env.read_launcher_config = [&]() -> Result<json> {
    std::lock_guard lock(reported_lock);
    return json{{"resourcesPath", rig.reported}};
  };
  std::atomic<int> applied{0};
  constexpr int kRounds = 60;
  std::atomic<long> steps{0};

  testing::finish_unless_stuck(steps, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i, ++steps) {
          // In the same round the two threads pick opposite folders: for i = 0, thread 0 takes
          // Other and thread 1 takes resources.
          const std::string target = (i + t) % 2 ? rig.resources.string() : other.string();
          {
            std::lock_guard lock(reported_lock);
            rig.reported = target;
          }
          const std::string current = cfg.snapshot().value("dlPath", std::string());
          // The other threads can change the reported folder or dlPath after they were read above,
          // so a refusal is a normal outcome here and just the successes are counted.
          auto r = guide_apply_path(target, current, cfg, neighbours, env);
          if (r) ++applied;
        }
      });
    }
    threads.emplace_back([&] {
      // i runs from 0 to 59, which gives volumes from 0.00 to 0.59.
      for (int i = 0; i < kRounds; ++i, ++steps)
        (void)set_config(cfg, *account, neighbours, events, "volume", i % 100 / 100.0);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i, ++steps)
        (void)set_config(cfg, *account, neighbours, events, "dlPath", other.string());
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i, ++steps) neighbours.game_directory->cancel_own_directory_probe();
    });
    for (auto& th : threads) th.join();
  });
  // How many requests succeed depends on the scheduling; one is enough to show that the run did
  // not consist of refusals.
  EXPECT_GT(applied.load(), 0);
  // Memory and file agree at the end.
  EXPECT_EQ(load_config(rig.files.make())["dlPath"], cfg.snapshot()["dlPath"]);
}

}  // namespace
}  // namespace qel::game_directory
