/*
 * Checks that resolved_path gives one absolute spelling for a folder, whether reached directly,
 * through "." or through a symbolic link, and nothing for a path that does not exist.
 */
#include <gtest/gtest.h>

#include "platform/file_info.hpp"
#include "platform/links_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;
using qel::testing::write_file;

TEST(ResolvedPath, LeadsThroughLinksToTheFolderOnDisk) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "inner");
  write_file(tmp.path() / "real" / "inner" / "f.txt", "x");
  const auto real = resolved_path(tmp / "real");
  ASSERT_TRUE(real);
  ASSERT_TRUE(real->is_absolute());
  EXPECT_EQ(resolved_path(tmp.path() / "real" / "." / "inner" / "f.txt"), *real / "inner" / "f.txt");
  EXPECT_FALSE(resolved_path(tmp / "missing"));
  // A regular file in the middle of a path fails just as a missing name does.
  EXPECT_FALSE(resolved_path(tmp.path() / "real" / "inner" / "f.txt" / "below"));
  EXPECT_FALSE(resolved_path(fs::path()));
#ifdef _WIN32
  // One folder in any letter case: the answer spells it as the disk does.
  EXPECT_EQ(resolved_path(tmp / "REAL"), real);
#else
  EXPECT_FALSE(resolved_path(tmp / "REAL"));
#endif

  // Declared after tmp, so it is destroyed first and its links go before the folder. Planting may
  // skip the rest of the test, hence its place after the checks that need no link.
  qel::testing::PlantedLinks links;
  QEL_PLANT_LINK(links, tmp / "real", tmp / "alias");
  EXPECT_EQ(resolved_path(tmp / "alias"), real);
  EXPECT_EQ(resolved_path(tmp.path() / "alias" / "inner" / "f.txt"), *real / "inner" / "f.txt");
}

}  // namespace
}  // namespace qel::platform
