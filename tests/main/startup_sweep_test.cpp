#include "main/startup_sweep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#ifndef _WIN32
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/killed_save.hpp"
#include "ai_local/local_access_fixture.hpp"
#include "ai_local/local_confirm.hpp"
#include "core/private_file.hpp"
#include "diagnostics/export_package.hpp"
#include "platform/folder_handle.hpp"
#include "downloads/part_meta.hpp"
#include "platform/known_folders.hpp"
#include "platform/processes.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kIdA(32, 'a');
const std::string kIdB(32, 'b');
const std::string kIdC(32, 'c');
// No process ever has this id (above every pid_max), so its writes have ended.
const std::string kEnded = "999999999-1";
const std::string kGone = ".qel-write-" + kEnded + "-" + std::string(32, 'e');

struct Places {
  TempDir root;
  fs::path data = root / "data";
  fs::path temp = root / "tmp";
  fs::path game = root / "game";
  fs::path downloads = root / "dl";
  fs::path default_downloads = root / "Downloads";
  SweepPlaces places{data, temp, game, {downloads, default_downloads}};

  Places() {
    for (const auto& folder : {data, temp, game / "mods", game / "settings", downloads, default_downloads})
      fs::create_directories(folder);
  }
  // A file with its folders.
  fs::path put(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    write_file(file, text);
    return file;
  }
};

// Every save leftover under `root`, links not followed.
std::vector<std::string> save_litter(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().rfind(".qel-write-", 0) == 0) out.push_back(it->path().string());
  return out;
}

TEST(StartupSweep, RemovesEachWritersLeftoversByTheirOwnNamesOnly) {
  Places p;
  const std::string own = writer_temp_name(kSaveTempPrefix, kIdA);
  const std::string live =
      std::to_string(::getppid()) + "-" + std::to_string(platform::process_start(::getppid()).started_filetime);
  const fs::path outside = p.put(p.root / "outside" / kGone, "not ours to judge");
  fs::create_directories(p.data / "ai-repair-backups" / "1001");
  // A record naming the folder its restore wrote into.
  const json record = {{"createdAt", 1},
                       {"id", kIdA},
                       {"operation", "quarantine_file"},
                       {"originalRoot", (p.root / "other").string()},
                       {"owner", "1001"},
                       {"path", "deep/file.txt"},
                       {"root", "game"},
                       {"schema", 2},
                       {"sha256", std::string(64, '0')}};

  std::vector<fs::path> gone = {
      p.put(p.data / kGone),
      p.put(p.data / "beammp-accounts" / "1001" / kGone),
      p.put(p.data / "ai-history" / kGone),
      p.put(p.data / "dsh-runtime" / "0123456789abcdef" / kGone),
      p.put(p.data / "ai-repair-backups" / "1001" / kGone),
      p.put(p.data / "ai-repair-backups" / "1001" / (kIdB + ".data"), "a copy no record lists"),
      p.put(p.temp / ("qel_diag_1765000000123_" + kEnded + "-" + kIdA) / "game" / "beamng.log"),
      p.put(p.game / "settings" / ("qel-reset-" + kEnded + "-" + kIdA), "{}\n"),
      p.put(p.game / "settings" / kGone),
      p.put(p.game / "scripts" / "qel_download_join" / kGone),
      p.put(p.game / "mods" / ("qel-restore-" + kEnded + "-" + kIdB)),
      p.put(p.game / "mods" / kGone),
      p.put(p.root / "other" / "deep" / ("qel-restore-" + kEnded + "-" + kIdC)),
      p.put(p.downloads / kGone),
      p.put(p.default_downloads / kGone),
  };
  const std::vector<fs::path> kept = {
      p.put(p.data / own, "this run's own save"),
      p.put(p.data / (".qel-write-" + live + "-" + kIdB), "a running writer's save"),
      p.put(p.data / ".qel-write-1-short"),
      p.put(p.data / "config.json", "{}"),
      p.put(p.data / "ai-repair-backups" / "1001" / (kIdA + ".data"), "listed"),
      p.put(p.data / "ai-repair-backups" / "1001" / (kIdA + ".json"), record.dump()),
      // A copy whose record a running writer has yet to save, and that writer's claim on it.
      p.put(p.data / "ai-repair-backups" / "1001" / (kIdC + ".data"), "not recorded yet"),
      p.put(p.data / "ai-repair-backups" / "1001" / (".qel-write-" + live + "-" + kIdC), ""),
      p.put(p.temp / "qel_diag_other" / "file"),
      p.put(p.temp / ("qel_diag_x_" + kEnded + "-" + kIdA) / "file"),
      p.put(p.temp / ("qel_diag_1765000000123_" + live + "-" + kIdB) / "file"),  // a running export
      p.put(p.game / "mods" / ("qel-restore-" + kEnded + "-" + kIdB + ".zip")),
      p.put(p.game / "mods" / ("qel-restore-" + live + "-" + kIdC)),
      p.put(p.game / "mods" / ("qel-reset-" + kEnded + "-" + kIdA)),  // a reset file only ever sits beside its target
      p.put(p.game / "settings" / ("qel-reset-" + live + "-" + kIdB)),
      p.put(p.game / "settings" / "game-settings.json"),
      p.put(p.root / "unlisted" / ("qel-restore-" + kIdC)),
      p.put(p.downloads / "mod.zip.part"),
      outside,
  };
  // A writer in another process namespace looks ended by its process id: what it holds open
  // and marked as its own (save files, an export's owner file) is still its own.
  const std::string staging_alive = "qel_diag_1765000000124_" + kEnded + "-" + kIdC;
  const std::vector<fs::path> held = {
      p.put(p.downloads / (".qel-write-" + kEnded + "-" + kIdA), "another namespace's save"),
      p.put(p.game / "settings" / ("qel-reset-" + kEnded + "-" + kIdC), "{}\n"),
      p.put(p.temp / (staging_alive + ".lock"), ""),
  };
  p.put(p.temp / staging_alive / "game" / "beamng.log");
  std::vector<platform::FileHandle> marks;
  for (const auto& file : held) {
    std::error_code ec;
    const platform::FolderHandle folder = platform::FolderHandle::open(file.parent_path(), ec);
    marks.push_back(folder.open_file(file.filename().string(), platform::FileAccess::ReadWrite, ec));
    ASSERT_TRUE(mark_new_temp(folder, file.filename().string(), marks.back())) << file;
  }
  // An export's owner file left alone by its ended writer, beside its folder or without one,
  // and an ended export's folder without one.
  gone.push_back(p.put(p.temp / ("qel_diag_1765000000123_" + kEnded + "-" + kIdA + ".lock"), ""));
  gone.push_back(p.put(p.temp / ("qel_diag_1765000000125_" + kEnded + "-" + kIdB + ".lock"), ""));
  gone.push_back(p.put(p.temp / ("qel_diag_1765000000126_" + kEnded + "-" + kIdB) / "file"));

  // Links named like ours, and links into folders the sweep walks, are never followed.
  fs::create_directory_symlink(outside.parent_path(), p.data / "beammp-accounts" / "2002");
  fs::create_symlink(outside, p.data / ("dsh-runtime/" + kGone));
  fs::create_directory_symlink(outside.parent_path(), p.temp / ("qel_diag_1_" + kEnded + "-" + kIdB));
  fs::create_symlink(outside, p.temp / ("qel_diag_1765000000123_" + kEnded + "-" + kIdA) / "linked.log");

  sweep_leftovers(p.places);

  for (const auto& file : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  EXPECT_FALSE(fs::exists(p.temp / ("qel_diag_1765000000123_" + kEnded + "-" + kIdA)));
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  for (const auto& file : held) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(p.temp / staging_alive / "game" / "beamng.log"));
  // The owner files the sweep made to judge folders that had none are gone with them, or
  // gone again beside a running writer's folder.
  for (const std::string& staging :
       {"qel_diag_1765000000126_" + kEnded + "-" + kIdB, "qel_diag_1765000000123_" + live + "-" + kIdB})
    EXPECT_FALSE(fs::exists(p.temp / (staging + ".lock"))) << staging;
  EXPECT_TRUE(fs::is_symlink(p.data / ("dsh-runtime/" + kGone)));
  EXPECT_TRUE(fs::is_symlink(p.temp / ("qel_diag_1_" + kEnded + "-" + kIdB)));
  EXPECT_EQ(read_file(outside), "not ours to judge");
}

TEST(StartupSweep, PlacesComeFromTheStoredConfiguration) {
  Places p;
  ::setenv("TMPDIR", p.temp.c_str(), 1);
  EXPECT_EQ(startup_sweep_places(p.data).download_folders, std::vector{*platform::downloads_dir()});
  json cfg = default_config();
  cfg["dlPath"] = p.downloads.string();
  ASSERT_TRUE(write_private_file(p.data / "config.json", cfg.dump(), p.data));
  const SweepPlaces places = startup_sweep_places(p.data);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(places.data_dir, p.data);
  EXPECT_EQ(places.temp_dir, p.temp);
  // Downloads without a folder of their own still go to the Downloads folder.
  EXPECT_EQ(places.download_folders, (std::vector{p.downloads, *platform::downloads_dir()}));
  EXPECT_EQ(places.game_user_folder, std::nullopt);  // none configured, none detected
}

// Each private save killed at every point, again and again: the target holds the old or the
// new content, and the next start's sweep leaves no temporary file anywhere.
TEST(StartupSweep, KilledSavesLoseNothingAndLeaveNothingAfterTheNextStart) {
  Places p;
  const fs::path backups = p.data / "ai-repair-backups" / "1001";
  fs::create_directories(backups);
  const ConfigEnv config = ConfigEnv::for_data_dir(p.data);
  struct Save {
    const char* what;
    std::function<void(const std::string& text)> write;
    std::function<std::string()> read;  // the text the last finished save put in
  };
  auto raw = [](fs::path file) { return [file] { return read_file(file); }; };
  auto member = [](fs::path file, const char* key) {
    return [file, key] { return json::parse(read_file(file))[key].get<std::string>(); };
  };
  const std::vector<Save> saves = {
      {"config.json",
       [&](const std::string& text) {
         json cfg = default_config();
         cfg["reziUrl"] = text;
         (void)save_config(config, cfg);
       },
       member(p.data / "config.json", "reziUrl")},
      {"an account record",
       [&](const std::string& text) {
         (void)write_private_file(p.data / "beammp-accounts" / "1001" / (kIdA + ".rec"), text, p.data);
       },
       raw(p.data / "beammp-accounts" / "1001" / (kIdA + ".rec"))},
      {"the chat history",
       [&](const std::string& text) { (void)write_private_file(p.data / "ai-history" / "1001.json", text, p.data); },
       raw(p.data / "ai-history" / "1001.json")},
      {"a runtime file",
       [&](const std::string& text) {
         (void)write_private_file(p.data / "dsh-runtime" / "0123456789abcdef" / "runtime.mjs", text, p.data);
       },
       raw(p.data / "dsh-runtime" / "0123456789abcdef" / "runtime.mjs")},
      {"a repair record",
       [&](const std::string& text) {
         std::error_code ec;
         (void)write_private_file_in(platform::FolderHandle::open(backups, ec), kIdA + ".json", text, 0600);
       },
       raw(backups / (kIdA + ".json"))},
      {"a join request",
       [&](const std::string& text) {
         (void)refuse_link_target(p.game / "settings" / "qel-download-join.json", text, p.data);
       },
       raw(p.game / "settings" / "qel-download-join.json")},
      {"a partial download's record",
       [&](const std::string& text) { write_part_meta((p.downloads / "mod.zip.part").string(), text, 1048576); },
       member(p.downloads / "mod.zip.part.meta", "sha256")},
  };

  for (const auto& s : saves) {
    SCOPED_TRACE(s.what);
    std::string old = "round 0 of " + std::string(s.what);
    s.write(old);
    ASSERT_EQ(s.read(), old);
    int kills = 0, round = 0;
    for (int repeat = 0; repeat < 4; ++repeat) {
      for (auto step : testing::kEverySaveStep) {
        // Different lengths each round, so a torn write would show.
        ++round;
        const std::string next = "round " + std::to_string(round) + std::string(round * 37, '.') + s.what;
        if (!testing::kill_save_at(step, [&] { s.write(next); })) {
          // This save has no such step (only the data folder's files are restricted): it finished.
          EXPECT_EQ(s.read(), next);
          old = next;
          continue;
        }
        ++kills;
        const std::string now = s.read();
        EXPECT_EQ(now, step == detail::SaveStep::Renamed ? next : old);
        old = now;
        sweep_leftovers(p.places);  // the next start
        EXPECT_EQ(save_litter(p.root.path()), std::vector<std::string>{});
      }
    }
    EXPECT_GE(kills, 20);
    EXPECT_EQ(s.read(), old);
  }
}

#ifndef _WIN32
// The exit status of a writer that could not get a process namespace of its own.
constexpr int kNoNamespace = 124;

// A second writer process that stops at every point of its saves until told to go on: the
// sweep of another start runs at each stop. The writer's work checks its own results and
// ends with 0 when nothing of it was taken. With `own_pids` the writer runs in a process
// namespace of its own, with its own /proc, as a sandboxed or containerised client sharing
// the same folders would: its process id means nothing to the sweep.
class PausedWriter {
 public:
  PausedWriter(const std::function<bool()>& work, bool own_pids) {
    if (::pipe(paused_) != 0 || ::pipe(go_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (own_pids) enter_own_pid_namespace();
    g_paused = paused_[1];
    g_go = go_[0];
    detail::set_save_step_hook([](detail::SaveStep) {
      char byte = 'p';
      if (::write(g_paused, &byte, 1) != 1 || ::read(g_go, &byte, 1) != 1) ::_exit(3);
    });
    ::_exit(work() ? 0 : 1);
  }
  // The first process of a new namespace goes on as the writer; the one forked here waits
  // for it and passes its status on.
  static void enter_own_pid_namespace() {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kNoNamespace);
    const pid_t writer = ::fork();
    if (writer < 0) ::_exit(kNoNamespace);
    if (writer > 0) {
      int status = 0;
      while (::waitpid(writer, &status, 0) < 0) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(kNoNamespace);
  }

  // Runs `at_pause` at each stop of the writer until it ends; its exit status.
  int run(const std::function<void()>& at_pause, int& pauses) {
    if (pid_ <= 0) return -1;
    ::close(paused_[1]);
    ::close(go_[0]);
    for (;;) {
      pollfd fd{paused_[0], POLLIN, 0};
      if (::poll(&fd, 1, 60000) != 1) {
        ::kill(pid_, SIGKILL);
        break;
      }
      char byte;
      if (::read(paused_[0], &byte, 1) != 1) break;  // the writer has ended
      at_pause();
      ++pauses;
      if (::write(go_[1], "g", 1) != 1) break;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    ::close(paused_[0]);
    ::close(go_[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static inline int g_paused = -1;
  static inline int g_go = -1;
  int paused_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class StartupSweepRace : public testing::LocalAccessTest {
 protected:
  fs::path data_ = tmp_ / "data";
  fs::path game_ = tmp_ / "game";
  fs::path downloads_ = tmp_ / "dl";
  fs::path default_downloads_ = tmp_ / "Downloads";
  SweepPlaces places_{data_, tmp_ / "tmp", game_, {downloads_, default_downloads_}};

  void SetUp() override {
    for (const auto& d : {game_ / "mods", game_ / "settings", downloads_, default_downloads_, tmp_ / "tmp"})
      fs::create_directories(d);
    ctx_.game_running = []() -> Result<bool> { return false; };
    grant({{"game", fs::canonical(game_)}, {"downloads", fs::canonical(downloads_)}}, LocalMode::Workspace);
  }
  void race(bool own_pids);
};

// Another client's saves, quarantines and exports, stopped at every point while a start
// sweeps: the sweep takes nothing of theirs, every save lands, every quarantined mod has its
// copy and record, and every export keeps its staging folder. The other client runs in this
// process namespace or, as a sandboxed client would, in one of its own.
void StartupSweepRace::race(bool own_pids) {
  const fs::path backups = data_ / "ai-repair-backups" / "10001";
  struct Work {
    const char* what;
    std::function<bool(int round)> run;
  };
  auto saved = [this](const fs::path& file, const std::string& text) {
    return write_private_file(file, text, data_) && read_file(file) == text;
  };
  const std::vector<Work> works = {
      {"a save in the data folder",
       [&](int round) { return saved(data_ / "beammp-accounts" / "1001" / "a.rec", "r" + std::to_string(round)); }},
      {"a download's record in the configured folder",
       [&](int round) { return saved(downloads_ / "mod.zip.part.meta", "m" + std::to_string(round)); }},
      {"a download into the Downloads folder",
       [&](int round) { return saved(default_downloads_ / "mod.zip.part.meta", "d" + std::to_string(round)); }},
      {"a file in the game's mods folder",
       [&](int round) { return saved(game_ / "mods" / "helper.zip", "g" + std::to_string(round)); }},
      {"a quarantine",
       [&](int round) {
         const std::string mod = "mods/q" + std::to_string(round) + ".zip";
         const std::string bytes = "mod bytes " + std::to_string(round);
         write_file(game_ / mod, bytes);
         auto proposal = run({{"operation", "quarantine_file"}, {"path", mod}});
         if (!proposal || !proposal->contains("operationId")) {
           std::fprintf(stderr, "proposal: %s\n", proposal ? proposal->dump().c_str() : proposal.error().c_str());
           return false;
         }
         auto done = confirm_local_operation(ctx_, grant_, (*proposal)["operationId"].get<std::string>(), true);
         if (!done || !(*done)["backupId"].is_string()) {
           std::fprintf(stderr, "confirm: %s\n", done ? done->dump().c_str() : done.error().c_str());
           return false;
         }
         const std::string id = (*done)["backupId"];
         return !fs::exists(game_ / mod) && read_file(backups / (id + ".data")) == bytes &&
                json::parse(read_file(backups / (id + ".json")))["path"] == mod;
       }},
      {"an export's staging folder",
       [&](int round) {
         auto staging = DiagStaging::create(places_.temp_dir, 1'765'000'000'000 + round);
         if (!staging) {
           std::fprintf(stderr, "staging: %s\n", staging.error().c_str());
           return false;
         }
         write_file(staging->path() / "startup.log", "copied first");
         return saved(staging->path() / "运行与下载状态.json", "s" + std::to_string(round)) &&
                read_file(staging->path() / "startup.log") == "copied first";
       }},
  };
  int pauses = 0;
  for (int round = 0; round < 4; ++round)
    for (const auto& w : works) {
      SCOPED_TRACE(w.what);
      PausedWriter writer([&] { return w.run(round); }, own_pids);
      const int status = writer.run([&] { sweep_leftovers(places_); }, pauses);
      if (own_pids && status == kNoNamespace) GTEST_SKIP() << "no process namespace may be made here";
      EXPECT_EQ(status, 0);
    }
  EXPECT_GE(pauses, 50);
  // Once the writers have ended, the next sweep leaves nothing behind: no save, no claim, no
  // staging folder.
  sweep_leftovers(places_);
  EXPECT_EQ(save_litter(tmp_.path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(places_.temp_dir));
  std::size_t copies = 0, records = 0;
  for (const auto& e : fs::directory_iterator(backups)) {
    const std::string name = e.path().filename().string();
    copies += name.size() == 37 && name.ends_with(".data");
    records += name.size() == 37 && name.ends_with(".json");
  }
  EXPECT_EQ(copies, 4u);
  EXPECT_EQ(records, 4u);
}

TEST_F(StartupSweepRace, TakesNothingOfALiveWriter) { race(false); }

TEST_F(StartupSweepRace, TakesNothingOfALiveWriterInAnotherProcessNamespace) { race(true); }

// What a listing of a crowded temporary folder, read in pieces while an export starts, can
// show: the export's staging folder, listed from a piece read after the folder was made, and
// not its owner file, made just before the folder but listed in a piece read earlier.
void hide_owner_files(std::vector<std::string>& names) {
  std::erase_if(names, [](const std::string& name) { return name.ends_with(kDiagStagingLockSuffix); });
}

// Each staging folder is judged by its owner file as it is when the sweep takes it, never by
// the listing: a live export keeps its folder, whatever process namespace it runs in, and an
// ended export's folder goes with its owner file.
TEST_F(StartupSweepRace, JudgesAStagingFolderByItsOwnerFileNotByTheListing) {
  struct Unhook {
    ~Unhook() { detail::set_staging_listing_hook(nullptr); }
  } unhook;
  detail::set_staging_listing_hook(hide_owner_files);
  const fs::path temp = places_.temp_dir;
  const std::string ended = "qel_diag_1765000000001_" + kEnded + "-" + kIdA;
  for (bool own_pids : {false, true}) {
    SCOPED_TRACE(own_pids ? "in another process namespace" : "in this process namespace");
    fs::create_directories(temp / ended);
    write_file(temp / ended / "startup.log", "an ended export's copy");
    write_file(temp / (ended + ".lock"), "");
    PausedWriter writer(
        [&] {
          auto staging = DiagStaging::create(temp, 1'765'000'000'002);
          if (!staging) {
            std::fprintf(stderr, "staging: %s\n", staging.error().c_str());
            return false;
          }
          // Each step of this save stops for a sweep.
          const fs::path file = staging->path() / "运行与下载状态.json";
          return write_private_file(file, "status", data_) && read_file(file) == "status";
        },
        own_pids);
    int pauses = 0;
    const int status = writer.run([&] { sweep_leftovers(places_); }, pauses);
    if (own_pids && status == kNoNamespace) GTEST_SKIP() << "no process namespace may be made here";
    EXPECT_EQ(status, 0);
    EXPECT_GT(pauses, 0);
    EXPECT_TRUE(fs::is_empty(temp));
  }
}
#endif

}  // namespace
}  // namespace qel
