/*
 * Checks that disk_free_bytes gives no value for a missing path and one for an existing folder.
 */
#include <gtest/gtest.h>

#include "platform/file_info.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::platform {
namespace {

using qel::testing::TempDir;

TEST(DiskFree, MissingGivesNothing) {
  TempDir dir;
  EXPECT_FALSE(disk_free_bytes(dir / "no" / "such"));
  EXPECT_TRUE(disk_free_bytes(dir.path()));
}

}  // namespace
}  // namespace qel::platform
