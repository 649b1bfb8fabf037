/*
 * Checks path handling from plain text to real folders: normalizing for comparison and judging
 * absoluteness work on strings, while folder equality needs folders on disk, so those tests build
 * them in a temporary directory. The system is passed in as a flag where its rules differ, so both
 * rule sets are tested on one host. The last test fixes the shape of a probe token.
 */
#include "game_directory/paths.hpp"

#include <gtest/gtest.h>

#include "game_directory/ledger.hpp"
#include "game_folder_support.hpp"
#include "platform/env.hpp"
#include "platform/links_support.hpp"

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

TEST(PathText, AbsoluteByEachSystemsRules) {
  const struct {
    const char* text;
    bool on_linux, on_windows;
  } cases[] = {
      {"/home/a", true, false},  // rooted on the current drive only
      {"/", true, false},
      {"C:\\Games", false, true},
      {"c:/Games", false, true},
      {"C:Games", false, false},  // relative to the drive's current folder
      {"1:\\Games", false, false},
      {"\\\\server\\share", false, true},
      {"\\\\?\\C:\\Games", false, true},
      {"//server/share", true, true},
      {"Games", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute_path_text(c.text, false), c.on_linux) << c.text;
    EXPECT_EQ(is_absolute_path_text(c.text, true), c.on_windows) << c.text;
  }
}

TEST(PathText, SameFolderMeansSameCanonicalPath) {
  TempDir t;
  mkdirs(t / "Games/BeamNG");
  EXPECT_TRUE(paths_equal(t / "Games/BeamNG", t / "Games/BeamNG/"));
  EXPECT_TRUE(paths_equal(t / "Games/BeamNG", t / "Games/../Games/BeamNG"));
  // Even one identical spelling is unequal to itself when the folder is missing, because there is
  // no canonical path to compare.
  EXPECT_FALSE(paths_equal(t / "Games/missing", t / "Games/missing"));
  // Names are case sensitive on Linux (two folders) and not on Windows (one folder).
  mkdirs(t / "Games/beamng");
  EXPECT_EQ(paths_equal(t / "Games/BeamNG", t / "Games/beamng"), platform::file_names_ignore_case());
}

TEST(PathText, SameFolderThroughALink) {
  TempDir t;
  mkdirs(t / "Games/BeamNG");
  qel::testing::PlantedLinks links;
  QEL_PLANT_LINK(links, t / "Games", t / "alias");
  // The link stands for the parent folder, so equality has to resolve links in the middle of a
  // path too.
  EXPECT_TRUE(paths_equal(t / "Games/BeamNG", t / "alias/BeamNG/"));
}

TEST(ProbeToken, ThirtyTwoHexDigits) {
  EXPECT_TRUE(is_probe_token("0123456789abcdefABCDEF0123456789"));
  // Lengths 31 and 33 bracket the required 32; the last case has the right length but one letter
  // outside the hex range.
  EXPECT_FALSE(is_probe_token(std::string(31, 'a')));
  EXPECT_FALSE(is_probe_token(std::string(33, 'a')));
  EXPECT_FALSE(is_probe_token(std::string(31, 'a') + "g"));
}

}  // namespace
}  // namespace qel::game_directory
