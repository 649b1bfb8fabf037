/*
 * Checks that a JSON file of up to 131072 bytes is read whole, while one byte more, broken JSON or
 * a missing file gives an empty result.
 */
#include "core/small_json_file.hpp"

#include <gtest/gtest.h>

#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::write_file;

TEST(ReadSmallJsonFile, ReadsUpToTheCapOnly) {
  TempDir t;
  // The two quotes count towards n, so 131072 gives 131070 letters.
  const auto json_of_size = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  write_file(t / "fits.json", json_of_size(131072));
  write_file(t / "over.json", json_of_size(131073));
  write_file(t / "broken.json", "{");
  EXPECT_EQ(read_small_json_file(t.path(), "fits.json"), json(std::string(131070, 'a')));
  EXPECT_FALSE(read_small_json_file(t.path(), "over.json"));
  EXPECT_FALSE(read_small_json_file(t.path(), "broken.json"));
  EXPECT_FALSE(read_small_json_file(t.path(), "missing.json"));
}

}  // namespace
}  // namespace qel
