/*
 * Checks which data folder is chosen for a given environment and when a path counts as inside a
 * folder. Variables come from a map wrapped as a lookup. On Windows the folder test compares with
 * the shell's answer and returns before the table of variables.
 */
#include "core/app_dirs.hpp"

#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qel {
namespace {

// The lambda keeps its own copy of the map; an absent name gives nullopt, while an empty value
// stays an empty string.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppDataDir, KnownFoldersInOrderWithFallbacks) {
#ifdef _WIN32
  // The shell's roaming folder, whatever the environment says.
  const auto roaming = platform::roaming_app_data_dir();
  ASSERT_TRUE(roaming);
  for (const auto& env : {std::map<std::string, std::string>{}, {{"XDG_CONFIG_HOME", "C:\\c"}, {"APPDATA", "C:\\a"}}})
    EXPECT_EQ(app_data_dir(env_of(env)), *roaming / "QELDownloadStation");
  return;
#endif
  // A relative or empty HOME counts as no home, which leaves XDG_DATA_HOME or TMPDIR to decide.
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{{"HOME", "/home/p"}}, "/home/p/.config/QELDownloadStation"},
      {{{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", "/c"}}, "/c/QELDownloadStation"},
      // Without a home the roaming folder is unknown; the local one may still be set.
      {{{"HOME", "relative"}, {"XDG_DATA_HOME", "/d"}}, "/d/QELDownloadStation"},
      {{{"HOME", ""}, {"TMPDIR", "/t"}}, "/t/qel-config-unavailable/QELDownloadStation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_data_dir(env_of(c.env)).string(), c.expected);
  }
}

TEST(AppDataDir, InsideIsComparedComponentByComponent) {
  EXPECT_TRUE(path_is_inside("/a/QEL/x.json", "/a/QEL"));
  EXPECT_TRUE(path_is_inside("/a/QEL/sub/../x.json", "/a/QEL/"));
  // A plain text prefix match would accept this one.
  EXPECT_FALSE(path_is_inside("/a/QELX/x.json", "/a/QEL"));
  EXPECT_FALSE(path_is_inside("/a/x.json", "/a/QEL"));
  EXPECT_FALSE(path_is_inside("/a/qel/x.json", "/a/QEL"));
}

}  // namespace
}  // namespace qel
