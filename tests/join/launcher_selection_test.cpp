/*
 * Checks what choosing a launcher does to the saved configuration, the neighbouring components and
 * the event stream. Each case starts from a loaded store with an older launcher, passes one choice
 * to select_launcher, and inspects the answer, the file on disk, the store's memory, the logged
 * calls and the emitted events. An accepted choice must change all of them in a fixed order, and a
 * refused one must leave the configuration and the events as they were.
 */
#include "join/launcher_selection.hpp"

#include <gtest/gtest.h>

#include "core/core_fakes.hpp"
#include "platform/os_text_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps the names in order and drops the payloads; emitting always reports success.
struct RecordingEvents final : EventSink {
  std::vector<std::string> names;
  bool emit(std::string_view name, const json&) override {
    names.emplace_back(name);
    return true;
  }
};

struct Selection {
  testing::ConfigFixtureEnv files;
  testing::FakeNeighbourSet set;
  // Built from files, so it has to be declared after it: members are initialised in the order of
  // declaration.
  ConfigStore store{files.make()};
  RecordingEvents events;
  Selection() {
    // The file must be written before load. The working folder is "old/work", not the launcher's
    // own folder, and it is confirmed, so a reset of either value shows up. The root text is
    // pasted in as it is and must not need JSON escaping.
    testing::write_file(files.config_path(), R"({"agreed":true,"authToken":"","launcherPath":")" + testing::kRootText +
                                                 R"(old/BeamMP-Launcher",)"
                                                 R"("launcherWorkingDir":")" +
                                                 testing::kRootText +
                                                 R"(old/work","launcherWorkingDirConfirmed":true})");
    store.load();
  }
  Result<json> pick(const std::optional<fs::path>& chosen) {
    // Clears earlier calls, so the log holds only what this choice caused.
    set.log->clear();
    return select_launcher(chosen, store, set.make(), events);
  }
};

// The exact calls expected for an accepted choice, in order. Only the first may also appear when a
// choice is refused.
const std::vector<std::string> kResets = {"resolve_launcher_paths", "set_local_authorization(,off,0)",
                                          "cancel_own_directory_probe", "clear_beammp_auth_cache"};

TEST(LauncherSelection, SavesTheChoiceThenResetsInOrder) {
  struct Case {
    std::string chosen, working_dir;
  } cases[] = {
      {testing::kRootText + "home/u/Games/beammp-launcher.EXE", testing::kRootText + "home/u/Games"},
      {testing::kRootText + "BeamMP-Launcher", testing::kRootText},
      {testing::kRootText + "old/BeamMP-Launcher",
       testing::kRootText + "old"},  // the same launcher again: the folder is reset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    Selection s;
    auto answer = s.pick(fs::path(c.chosen));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["launcherPath"], c.chosen);
    EXPECT_EQ((*answer)["launcherWorkingDir"], c.working_dir);
    EXPECT_EQ((*answer)["launcherWorkingDirConfirmed"], false);
    // The stored configuration does have this key, so its absence shows that the answer is
    // filtered before it is handed out.
    EXPECT_FALSE(answer->contains("authToken"));
    EXPECT_EQ(s.set.log->calls(), kResets);
    EXPECT_EQ(s.events.names, std::vector<std::string>{"installation:changed"});
    // Reads the file back, since a correct answer alone would not prove that the choice was saved.
    const json saved = json::parse(testing::read_file(s.files.config_path()));
    EXPECT_EQ(saved["launcherPath"], c.chosen);
    EXPECT_EQ(saved["launcherWorkingDir"], c.working_dir);
    EXPECT_EQ(s.store.snapshot()["launcherWorkingDirConfirmed"], false);
  }
}

TEST(LauncherSelection, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    // No value means that nothing was chosen, which is not an error and answers null. An empty
    // path is a choice without a usable file and is refused.
    std::optional<fs::path> chosen;
    std::string launcher_error;
    bool write_fails;
    std::optional<std::string> error;  // nothing: the answer is null
  } cases[] = {
      {"closed", std::nullopt, "", false, std::nullopt},
      {"no local file", fs::path(), "", false, "启动器路径无效"},
      {"relative", fs::path("BeamMP-Launcher"), "", false, "启动器路径无效"},
#ifndef _WIN32  // a Windows path is UTF-16 text: no chosen name is invalid text there
      {"not UTF-8", fs::path(testing::kRootText + "a/\xff/BeamMP-Launcher"), "", false, "启动器路径无效"},
#endif
      {"the game", fs::path(testing::kRootText + "g/BeamNG.drive.x64"), "请选择 BeamMP-Launcher.exe", false,
       "请选择 BeamMP-Launcher.exe"},
      {"save fails", fs::path(testing::kRootText + "n/BeamMP-Launcher"), "", true,
       "无法替换保存文件，原数据已保留，请检查权限或文件占用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s;
    const std::string before = testing::read_file(s.files.config_path());
    const json in_memory = s.store.snapshot();
    s.set.launcher_error = c.launcher_error;
    // Set only after the fixture has loaded its configuration, so the failure hits the save made
    // by this choice.
    s.files.write_fails = c.write_fails;
    auto answer = s.pick(c.chosen);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->is_null());
    }
    EXPECT_EQ(testing::read_file(s.files.config_path()), before);
    // Matters most when saving fails: the new path must not linger in memory while the file still
    // holds the old one.
    EXPECT_EQ(s.store.snapshot(), in_memory);
    EXPECT_TRUE(s.events.names.empty());
    // Resolving the paths may come before a refusal, but none of the three resets may follow one.
    for (const auto& call : s.set.log->calls()) EXPECT_EQ(call, "resolve_launcher_paths");
  }
}

}  // namespace
}  // namespace qel::join
