/*
 * Tests the desktop entry that starts the program at login: where it lives, how syncing creates,
 * replaces and removes it, and how its Exec line is escaped. The fixture answers only
 * XDG_CONFIG_HOME, with a folder under the temporary directory, so the user's own autostart folder
 * is not touched.
 */
#include "shell/autostart.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qel::shell {
namespace {

namespace fs = std::filesystem;

struct AutostartTest : ::testing::Test {
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path home = fs::temp_directory_path() / ("qel-autostart-" + std::to_string(::getpid()));
  fs::path entry;
  void SetUp() override {
    fs::remove_all(home);
    auto p = autostart_entry_path([this](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return (home / "cfg").string();
      return std::nullopt;
    });
    ASSERT_TRUE(p.has_value());
    entry = *p;
  }
  void TearDown() override { fs::remove_all(home); }
  std::string read() {
    std::ifstream in(entry);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(AutostartTest, EntryLivesInTheConfigHome) {
  EXPECT_EQ(entry, home / "cfg" / "autostart" / "qel-download-station.desktop");
}

TEST_F(AutostartTest, SyncRegistersAndRemoves) {
  const fs::path exe = "/opt/qel/qel-download-station";
  sync_autostart(false, entry, exe);
  EXPECT_FALSE(fs::exists(entry));
  // Nothing has created cfg/autostart yet, so the sync has to make the parent folders too.
  sync_autostart(true, entry, exe);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(autostart_registered(entry, exe).value(), true);
  EXPECT_NE(read().find("Exec=\"/opt/qel/qel-download-station\"\n"), std::string::npos);
  // Another executable's entry counts as not registered and is replaced when wanted.
  EXPECT_EQ(autostart_registered(entry, "/usr/bin/other").value(), false);
  sync_autostart(true, entry, "/usr/bin/other");
  EXPECT_EQ(autostart_registered(entry, "/usr/bin/other").value(), true);
  // Not wanted: our entry goes, whatever it starts.
  sync_autostart(false, entry, exe);
  EXPECT_FALSE(fs::exists(entry));
}

TEST(AutostartEntry, ExecQuotesSpecialCharacters) {
  const std::string text = autostart_entry_text("/home/u/my apps/q\"el$%.bin");
  // Two layers of escaping meet here: quoting turns " into \" and $ into \$, then the entry's
  // string rules double each backslash. A literal % is written %% because a single one starts a
  // field code.
  EXPECT_NE(text.find("Exec=\"/home/u/my apps/q\\\\\"el\\\\$%%.bin\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
}

}  // namespace
}  // namespace qel::shell
