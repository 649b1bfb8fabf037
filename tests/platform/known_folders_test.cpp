// Linux only by nature: on Windows this file is one skipped test that says why.
#ifndef _WIN32
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/temp_dir_support.hpp"

namespace qel::platform {
namespace {

// The lambda keeps its own copy of the map, so the lookup stays valid after the argument is gone.
// A name missing from the map gives nullopt, while one set to "" gives an empty string: the case
// with an empty XDG_DATA_HOME needs that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Every row sets HOME, because the fallback folders are built from it. In the last row "rel", ""
// and "t" give the same answers as variables that are not set at all.
TEST(KnownFolders, XdgVariablesWinOverHomeAndRelativeValuesAreIgnored) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string roaming, local, temp;
  } cases[] = {
      {{{"HOME", "/home/p"}}, "/home/p/.config", "/home/p/.local/share", "/tmp"},
      {{{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"TMPDIR", "/t"}},
       "/cfg",
       "/data",
       "/t"},
      // The XDG rules say relative values are invalid and must be ignored.
      {{{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}, {"TMPDIR", "t"}},
       "/home/p/.config",
       "/home/p/.local/share",
       "/tmp"},
  };
  for (const auto& c : cases) {
    auto env = env_of(c.env);
    EXPECT_EQ(roaming_app_data_dir(env)->string(), c.roaming);
    EXPECT_EQ(local_app_data_dir(env)->string(), c.local);
    EXPECT_EQ(temp_dir(env).string(), c.temp);
  }
}

TEST(KnownFolders, UserDirsFileThenDefaultNames) {
  qel::testing::TempDir tmp;
  auto cfg = tmp / "cfg";
  std::filesystem::create_directories(cfg);
  // One line for each way a value can be treated: $HOME is replaced from the lookup, giving
  // /home/p/下载, an absolute path is taken as it stands, and the unquoted relative value is passed
  // over, so documents fall back to /home/p/Documents.
  qel::testing::write_file(cfg / "user-dirs.dirs",
                           "# comment\n"
                           "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
                           "XDG_DESKTOP_DIR=\"/srv/desk\"\n"
                           "XDG_DOCUMENTS_DIR=relative-without-quotes\n");
  auto env = env_of({{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", cfg.string()}});
  EXPECT_EQ(downloads_dir(env)->string(), "/home/p/下载");
  EXPECT_EQ(desktop_dir(env)->string(), "/srv/desk");
  EXPECT_EQ(documents_dir(env)->string(), "/home/p/Documents");
  // This configuration folder is never created, so there is no user-dirs.dirs to read and the
  // default name under HOME is the answer.
  auto bare = env_of({{"HOME", "/home/q"}, {"XDG_CONFIG_HOME", (tmp / "none").string()}});
  EXPECT_EQ(downloads_dir(bare)->string(), "/home/q/Downloads");
}

}  // namespace
}  // namespace qel::platform
#else
#include <gtest/gtest.h>

TEST(KnownFolders, LinuxOnly) {
  GTEST_SKIP()
      << "Linux only: XDG variables and user-dirs.dirs exist only on Linux; Windows asks the shell for its known folders";
}
#endif
