#include "game_directory/paths.hpp"

#include <gtest/gtest.h>

#include "game_directory/ledger.hpp"
#include "game_folder_support.hpp"

namespace qel::game_directory {
namespace {

using testing::mkdirs;
using testing::TempDir;

TEST(PathText, WindowsTextComparisonForm) {
  const struct {
    const char* text;
    const char* normal;
  } cases[] = {
      {"\\\\?\\C:\\Users\\Ab\\BeamNG.drive\\", "c:/users/ab/beamng.drive"},
      {"\\\\?\\\\\\?\\D:\\Games", "d:/games"},
      {"C:/", "c:"},
      {"C:\\\\", "c:"},
      {"/Home/ÄÖ/", "/home/äö"},
      {"\xC4\xB0x", "i\xCC\x87x"},  // İ lower-cases to two code points
      {"a\xFF", "a\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_text(c.text), c.normal) << c.text;
}

TEST(PathText, SameFolderMeansSameCanonicalPath) {
  TempDir t;
  mkdirs(t / "Games/BeamNG");
  mkdirs(t / "Games/beamng");
  std::filesystem::create_directory_symlink(t / "Games", t / "alias");
  EXPECT_TRUE(paths_equal(t / "Games/BeamNG", t / "alias/BeamNG/"));
  EXPECT_TRUE(paths_equal(t / "Games/BeamNG", t / "Games/../Games/BeamNG"));
  EXPECT_FALSE(paths_equal(t / "Games/BeamNG", t / "Games/beamng"));  // names are case sensitive here
  EXPECT_FALSE(paths_equal(t / "Games/missing", t / "Games/missing"));
}

TEST(ProbeToken, ThirtyTwoHexDigits) {
  EXPECT_TRUE(is_probe_token("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(is_probe_token(std::string(31, 'a')));
  EXPECT_FALSE(is_probe_token(std::string(33, 'a')));
  EXPECT_FALSE(is_probe_token(std::string(31, 'a') + "g"));
}

}  // namespace
}  // namespace qel::game_directory
