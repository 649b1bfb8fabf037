// What the log writer and the text helpers take from the system: appending opens, reads, the
// case table, disk-full errors and calendar fields.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/append_file.hpp"
#include "platform/case_map.hpp"
#include "platform/error_kinds.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"
#include "platform/local_time.hpp"
#include "platform/read_some.hpp"
#include "temp_dir_support.hpp"

namespace qel::platform {
namespace {

// Binary mode keeps Windows from translating line ends, so comparisons see the bytes on disk. A
// file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both handles are open before anything is written, and the writes alternate between them, so each
// write has to land at the current end of the file and not at an offset its handle remembers.
TEST(AppendFile, CreatesThenAppendsThroughEveryHandle) {
  qel::testing::TempDir dir;
  const auto file = dir / "startup.log";
  std::error_code ec;
  FileHandle first = open_append(file, kPrivateFileMode, ec);
  ASSERT_FALSE(ec) << ec.message();
  FileHandle second = open_append(file, kPrivateFileMode, ec);
  ASSERT_FALSE(ec) << ec.message();
  write_all(first, "one\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  write_all(second, "two\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  // The first handle has written 4 bytes itself, but the file is now 8 bytes long. Writing at its
  // own offset 4 would replace "two\n".
  write_all(first, "three\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  first.reset();
  second.reset();
  EXPECT_EQ(read_all(file), "one\ntwo\nthree\n");

  // The parent folder is not created on the way: the open reports an error and the handle tests
  // false.
  FileHandle missing = open_append(dir / "no-folder" / "x.log", kPrivateFileMode, ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(missing);
}

TEST(ReadSome, ReadsInPiecesThenZeroAtTheEnd) {
  qel::testing::TempDir dir;
  const auto file = dir / "data.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << "abcdefg";
  }
  std::error_code ec;
  FileHandle f = open_for_reading(file, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string got;
  // Smaller than the 7 bytes of content, so several reads are needed: with full reads "abc",
  // "def", "g", then 0. The loop also accepts shorter reads.
  char buffer[3];
  for (;;) {
    const std::size_t n = read_some(f, buffer, sizeof buffer, ec);
    // Checked before the count, so that a failed read is not taken for the end of the file.
    ASSERT_FALSE(ec) << ec.message();
    if (n == 0) break;
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "abcdefg");
}

TEST(CaseMap, SimpleLowerCaseAcrossScripts) {
  // clang-format off
  struct Case {
    // One char32_t holds a whole code point, so 0x10400 needs no surrogate pair and each input
    // maps to exactly one output.
    char32_t in, out;
  } cases[] = {
      {U'A', U'a'},          {U'z', U'z'},         {U'1', U'1'},
      {0x00C4, 0x00E4},      // Ä
      {0x03A3, 0x03C3},      // Σ
      {0x0416, 0x0436},      // Ж
      {0xFF21, 0xFF41},      // fullwidth A
      {0x10400, 0x10428},    // Deseret, beyond the BMP
      {0x4E2D, 0x4E2D},      // 中 has no case
      {0xD800, 0xD800},      // a lone surrogate stays
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(simple_lower_case(c.in), c.out) << static_cast<unsigned>(c.in);
}

TEST(ErrorKinds, DiskFullIsRecognisedOnlyForItsKinds) {
  EXPECT_TRUE(is_disk_full_error(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_FALSE(is_disk_full_error(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(is_disk_full_error(std::error_code()));
}

TEST(LocalTime, UtcFieldsOfKnownMoment) {
  // 2021-03-04 05:06:07 UTC
  const std::tm tm = utc_time(1614834367);
  // tm_year counts from 1900 and tm_mon from 0, so 121 is 2021 and 2 is March.
  EXPECT_EQ(tm.tm_year, 121);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 4);
  EXPECT_EQ(tm.tm_hour, 5);
  EXPECT_EQ(tm.tm_min, 6);
  EXPECT_EQ(tm.tm_sec, 7);
  const std::tm local = local_time(1614834367);
  EXPECT_EQ(local.tm_sec, 7);  // every zone in use is whole minutes off UTC
}

}  // namespace
}  // namespace qel::platform
