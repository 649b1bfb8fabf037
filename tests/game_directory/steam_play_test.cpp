/*
 * Checks the steps that lead from Steam's text files and the game's log to folders on a Linux
 * host. Library paths are read from VDF text, Windows paths are mapped into a Wine prefix through
 * its dosdevices folder, and the log check combines that mapping with the prefix found above the
 * user folder. The first two work on text alone; the last needs real folders and a drive link.
 */
#include "game_directory/steam_play.hpp"

#include <gtest/gtest.h>

#include "game_directory/evidence.hpp"
#include "game_folder_support.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using testing::mkdirs;
using testing::put;
using testing::TempDir;

TEST(SteamPlay, LibraryPathsOfAVdfText) {
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {
      {"two libraries, apps beside them",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/u/.local/share/Steam\"\n\t\t\"label\"\t\t\"\"\n"
       "\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/mnt/games/SteamLibrary\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"284160\"\t\t\"1\"\n"
       "\t\t}\n\t}\n}\n",
       {"/home/u/.local/share/Steam", "/mnt/games/SteamLibrary"}},
      {"escaped quotes and backslashes", R"("path" "/mnt/a \"b\" c\\d")", {"/mnt/a \"b\" c\\d"}},
      {"the key in other letter case", R"("Path" "/x")", {"/x"}},
      {"a key without a value", R"("path")", {}},
      {"an unterminated value", "\"path\" \"/x", {"/x"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(library_paths_in_vdf(c.text), c.paths) << c.what;
}

TEST(SteamPlay, WindowsPathsInsideAWinePrefix) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  // The mapping works on the text, so this prefix need not exist.
  const fs::path pfx = "/s/steamapps/compatdata/284160/pfx";
  // The drive letter is lowered, since dosdevices names its entries that way, and a closing slash
  // is dropped; the case of folder names stays. Paths with "..", without a slash after the colon,
  // or without a drive letter give nothing.
  const struct {
    const char* text;
    std::optional<fs::path> expected;
  } cases[] = {
      {"C:\\users\\steamuser\\AppData", pfx / "dosdevices/c:/users/steamuser/AppData"},
      {"c:/users/steamuser/", pfx / "dosdevices/c:/users/steamuser"},
      {"Z:\\home\\u\\BeamNG", pfx / "dosdevices/z:/home/u/BeamNG"},
      {"D:\\", pfx / "dosdevices/d:"},
      {"C:\\users\\..\\..\\escape", std::nullopt},
      {"C:", std::nullopt},
      {"users\\steamuser", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"/home/u", std::nullopt},
      {"1:\\x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wine_path_in_prefix(c.text, pfx), c.expected) << c.text;
}

TEST(SteamPlay, TheGamesLogNamesItsFolderAsAWindowsPathOfThePrefix) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Steam Play runs the game in a Wine prefix of a Linux host";
#endif
  TempDir tmp;
  const fs::path pfx = fs::canonical(tmp.path()) / "compatdata/284160/pfx";
  const fs::path current = mkdirs(pfx / "drive_c/users/steamuser/AppData/Local/BeamNG/BeamNG.drive/current");
  mkdirs(pfx / "dosdevices");
  // The relative target starts at dosdevices, so c: leads to pfx/drive_c and a mapped Windows path
  // reaches the same folder as current.
  fs::create_directory_symlink("../drive_c", pfx / "dosdevices/c:");
  EXPECT_EQ(wine_prefix_of(current), pfx);
  EXPECT_EQ(wine_prefix_of(tmp.path()), std::nullopt);

  // The closing slash here and the remark after it in the log line must not spoil the match.
  const std::string windows = "C:/users/steamuser/AppData/Local/BeamNG/BeamNG.drive/current/";
  EXPECT_TRUE(log_names_user_folder("Engine start\nUser path: " + windows + " (custom path)\n", current));
  EXPECT_TRUE(log_names_user_folder(
      "userpath: \"C:\\users\\steamuser\\AppData\\Local\\BeamNG\\BeamNG.drive\\current\"\n", current));
  // The parent of the user folder is not enough; the path has to name the folder itself.
  EXPECT_FALSE(log_names_user_folder("User path: C:/users/steamuser/AppData/Local/BeamNG/BeamNG.drive/\n", current));
  // Outside a prefix a Windows path names nothing.
  const fs::path plain = mkdirs(fs::canonical(tmp.path()) / "plain/current");
  EXPECT_FALSE(log_names_user_folder("User path: C:/plain/current\n", plain));
}

}  // namespace
}  // namespace qel::game_directory
