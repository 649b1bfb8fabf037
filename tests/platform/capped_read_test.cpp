#include "platform/capped_read.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "platform/error_kinds.hpp"
#include "platform/host.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using testing::numbered_bytes;
using testing::TempDir;
using testing::write_file;

TEST(CappedFile, SizeCapAndWhatIsNoFile) {
  TempDir t;
  constexpr std::size_t kCap = 131072;
  const std::string at_cap(kCap, 'a');
  write_file(t / "cap.ini", at_cap);
  write_file(t / "over.ini", at_cap + "a");
  write_file(t / "target.ini", "userFolder=/x\n");
  fs::create_hard_link(t / "target.ini", t / "second-name.ini");
  fs::create_directory(t / "dir.ini");
#ifndef _WIN32  // Wine makes neither a symbolic link nor a FIFO
  fs::create_symlink(t / "target.ini", t / "link.ini");
  ::mkfifo((t / "fifo.ini").c_str(), 0600);
#endif

  EXPECT_EQ(read_capped_file(t / "cap.ini", kCap), at_cap);
  const struct {
    const char* name;
    std::errc error;
    bool on_windows;
  } refused[] = {
      {"over.ini", std::errc::file_too_large, true},
      {"target.ini", std::errc::too_many_links, true},  // it has two names now
      {"dir.ini", std::errc::is_a_directory, true},
      {"link.ini", std::errc::too_many_symbolic_link_levels, false},
      {"fifo.ini", std::errc::invalid_argument, false},
  };
  for (const auto& c : refused) {
    std::error_code ec;
    EXPECT_FALSE(read_capped_file(t / c.name, kCap)) << c.name;
    EXPECT_FALSE(read_capped_file(t / c.name, kCap, ec)) << c.name;
    if (!kOnWindows || c.on_windows) {
      EXPECT_EQ(ec, c.error) << c.name;
    }
  }
  std::error_code ec;
  EXPECT_FALSE(read_capped_file(t / "missing.ini", kCap, ec));
  EXPECT_TRUE(is_not_found_error(ec)) << ec.message();
}

// A file that grew or shrank after its status was taken: the read takes what is there, up to
// the cap, asking in steps past the size it was told.
TEST(CappedFile, WholeFileWhateverTheStatusSaid) {
  TempDir t;
  const std::string bytes = numbered_bytes(200000);
  write_file(t / "grown", bytes);
  std::error_code ec;
  const auto opened = open_single_regular_file(t / "grown", ec);
  ASSERT_TRUE(opened) << ec.message();
  const struct {
    std::uint64_t size_said;
    std::size_t cap;
    bool whole;  // else refused as too large
  } cases[] = {
      {10, 200000, true},       // grew by more than one step of reading on
      {10, 199999, false},      // grew past the cap
      {200000, 200000, true},   // as said, at the cap
      {200001, 200000, false},  // said to be over the cap: nothing read
      {250000, 300000, true},   // shrank
  };
  for (const auto& c : cases) {
    const auto read = read_whole_capped(opened->handle, c.size_said, c.cap, ec);
    if (c.whole) {
      EXPECT_EQ(read, bytes) << c.size_said << " " << c.cap;
    } else {
      EXPECT_FALSE(read) << c.size_said << " " << c.cap;
      EXPECT_EQ(ec, std::errc::file_too_large) << c.size_said << " " << c.cap;
    }
    // The same read in pieces: the same bytes in order, or the same refusal.
    for (std::size_t piece : {1000u, 65536u, 199999u, 200000u, 300000u}) {
      std::string joined;
      const bool whole = read_whole_capped_pieces(
          opened->handle, c.size_said, c.cap, piece,
          [&](std::string_view bytes_read) {
            EXPECT_LE(bytes_read.size(), piece);
            joined.append(bytes_read);
            return true;
          },
          ec);
      EXPECT_EQ(whole, c.whole) << c.size_said << " " << c.cap << " " << piece;
      if (c.whole) {
        EXPECT_EQ(joined, bytes) << c.size_said << " " << c.cap << " " << piece;
      } else {
        EXPECT_EQ(ec, std::errc::file_too_large) << c.size_said << " " << c.cap << " " << piece;
      }
    }
  }
  // A reader that has seen enough ends the read: no failure, nothing more read.
  int pieces = 0;
  EXPECT_TRUE(read_whole_capped_pieces(
      opened->handle, bytes.size(), bytes.size(), 1000, [&](std::string_view) { return ++pieces < 3; }, ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(pieces, 3);
}

TEST(FileStart, AnyRegularFileFromItsStart) {
  TempDir t;
  write_file(t / "key", "0123456789");
  fs::create_hard_link(t / "key", t / "second-name");
  fs::create_directory(t / "dir");
  std::error_code ec;
  for (const char* name : {"key", "second-name"}) {
    const auto start = read_file_start(t / name, 4, ec);
    ASSERT_TRUE(start) << name << ": " << ec.message();
    EXPECT_EQ(start->bytes, "0123");
    EXPECT_EQ(start->status.size, 10u);
  }
  EXPECT_EQ(read_file_start(t / "key", 100, ec)->bytes, "0123456789");
  EXPECT_FALSE(read_file_start(t / "dir", 4, ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_FALSE(read_file_start(t / "missing", 4, ec));
  EXPECT_TRUE(is_not_found_error(ec)) << ec.message();
}

}  // namespace
}  // namespace qel::platform
