#include "main/startup_sweep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/killed_save.hpp"
#include "core/private_file.hpp"
#include "downloads/part_meta.hpp"
#include "platform/known_folders.hpp"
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
// No process ever has this id (above every pid_max), so its saves have ended.
const std::string kGone = ".qel-write-999999999-" + std::string(32, 'e');

struct Places {
  TempDir root;
  fs::path data = root / "data";
  fs::path temp = root / "tmp";
  fs::path game = root / "game";
  fs::path downloads = root / "dl";
  SweepPlaces places{data, temp, game, downloads};

  Places() {
    for (const auto& folder : {data, temp, game / "mods", game / "settings", downloads}) fs::create_directories(folder);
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
  const std::string own = ".qel-write-" + std::to_string(::getpid()) + "-" + kIdA;
  const fs::path outside = p.put(p.root / "outside" / kGone, "not ours to judge");
  fs::create_directories(p.data / "ai-repair-backups" / "1001");
  // A record naming the folder its restore wrote into.
  const json record = {{"createdAt", 1}, {"id", kIdA}, {"operation", "quarantine_file"},
                       {"originalRoot", (p.root / "other").string()}, {"owner", "1001"},
                       {"path", "deep/file.txt"}, {"root", "game"}, {"schema", 2}, {"sha256", std::string(64, '0')}};

  const std::vector<fs::path> gone = {
      p.put(p.data / kGone),
      p.put(p.data / "beammp-accounts" / "1001" / kGone),
      p.put(p.data / "ai-history" / kGone),
      p.put(p.data / "dsh-runtime" / "0123456789abcdef" / kGone),
      p.put(p.data / "ai-repair-backups" / "1001" / kGone),
      p.put(p.data / "ai-repair-backups" / "1001" / (kIdB + ".data"), "a copy no record lists"),
      p.put(p.temp / ("qel_diag_1765000000123_" + kIdA) / "game" / "beamng.log"),
      p.put(p.game / "settings" / ("qel-reset-" + kIdA), "{}\n"),
      p.put(p.game / "settings" / kGone),
      p.put(p.game / "scripts" / "qel_download_join" / kGone),
      p.put(p.game / "mods" / ("qel-restore-" + kIdB)),
      p.put(p.root / "other" / "deep" / ("qel-restore-" + kIdC)),
      p.put(p.downloads / kGone),
  };
  const std::vector<fs::path> kept = {
      p.put(p.data / own, "this run's own save"),
      p.put(p.data / ".qel-write-1-short"),
      p.put(p.data / "config.json", "{}"),
      p.put(p.data / "ai-repair-backups" / "1001" / (kIdA + ".data"), "listed"),
      p.put(p.data / "ai-repair-backups" / "1001" / (kIdA + ".json"), record.dump()),
      p.put(p.temp / "qel_diag_other" / "file"),
      p.put(p.temp / ("qel_diag_x_" + kIdA) / "file"),
      p.put(p.game / "mods" / ("qel-restore-" + kIdB + ".zip")),
      p.put(p.game / "mods" / ("qel-reset-" + kIdA)),  // a reset file only ever sits beside its target
      p.put(p.game / "settings" / "game-settings.json"),
      p.put(p.root / "unlisted" / ("qel-restore-" + kIdC)),
      p.put(p.downloads / "mod.zip.part"),
      outside,
  };
  // Links named like ours, and links into folders the sweep walks, are never followed.
  fs::create_directory_symlink(outside.parent_path(), p.data / "beammp-accounts" / "2002");
  fs::create_symlink(outside, p.data / ("dsh-runtime/" + kGone));
  fs::create_directory_symlink(outside.parent_path(), p.temp / ("qel_diag_1_" + kIdB));
  fs::create_symlink(outside, p.temp / ("qel_diag_1765000000123_" + kIdA) / "linked.log");

  sweep_leftovers(p.places);

  for (const auto& file : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  EXPECT_FALSE(fs::exists(p.temp / ("qel_diag_1765000000123_" + kIdA)));
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::is_symlink(p.data / ("dsh-runtime/" + kGone)));
  EXPECT_TRUE(fs::is_symlink(p.temp / ("qel_diag_1_" + kIdB)));
  EXPECT_EQ(read_file(outside), "not ours to judge");
}

TEST(StartupSweep, PlacesComeFromTheStoredConfiguration) {
  Places p;
  ::setenv("TMPDIR", p.temp.c_str(), 1);
  EXPECT_EQ(startup_sweep_places(p.data).download_folder, platform::downloads_dir());
  json cfg = default_config();
  cfg["dlPath"] = p.downloads.string();
  ASSERT_TRUE(write_private_file(p.data / "config.json", cfg.dump(), p.data));
  const SweepPlaces places = startup_sweep_places(p.data);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(places.data_dir, p.data);
  EXPECT_EQ(places.temp_dir, p.temp);
  EXPECT_EQ(places.download_folder, p.downloads);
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

}  // namespace
}  // namespace qel
