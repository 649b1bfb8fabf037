// Linux only by nature: on Windows this file is one skipped test that says why.
#ifndef _WIN32
#include "platform/folder_handle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/temp_dir_support.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

// Codes compare equal only when both number and category match, so these use the system category
// that FolderHandle reports.
const std::error_code kLink(ELOOP, std::system_category());
const std::error_code kInvalid(EINVAL, std::system_category());
const std::error_code kIsFolder(EISDIR, std::system_category());
const std::error_code kNotFolder(ENOTDIR, std::system_category());
// Expected when a relative path climbs above the folder it started from.
const std::error_code kOutside(EXDEV, std::system_category());

// A folder with a planted link to a file outside it, a dangling link, a FIFO and a subfolder.
struct Planted {
  // Declared first because the paths below are built from it, and destroyed last, after the open
  // folder handle.
  TempDir tmp;
  fs::path inside = tmp / "inside";
  fs::path outside = tmp / "outside.txt";
  FolderHandle folder;

  Planted() {
    fs::create_directories(inside / "sub");
    write_file(outside, "outside bytes");
    write_file(inside / "plain", "plain bytes");
    fs::create_symlink(outside, inside / "link");
    fs::create_symlink(tmp / "nowhere", inside / "dangling");
    fs::create_directory_symlink(tmp.path(), inside / "dirlink");
    // EXPECT and not ASSERT, since the fatal macros return from the function and cannot be used in
    // a constructor. Opening a FIFO for reading normally waits for a writer, so the refusal also
    // has to come without blocking.
    EXPECT_EQ(::mkfifo((inside / "fifo").c_str(), 0600), 0);
    std::error_code ec;
    folder = FolderHandle::open(inside, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
};

TEST(FolderHandle, RefusesLinksSpecialFilesAndNamesThatAreNotOneComponent) {
  Planted p;
  struct Case {
    // A std::string so that a name can hold a NUL byte. The seven bytes of "plain\0x" would shrink
    // to the existing file "plain" if they were passed on as a C string.
    std::string name;
    FileAccess access;
    std::error_code expected;
  } cases[] = {
      {"link", FileAccess::Read, kLink},
      {"link", FileAccess::ReadWrite, kLink},
      {"link", FileAccess::Rewrite, kLink},
      {"dangling", FileAccess::ReadWrite, kLink},
      {"dirlink", FileAccess::Read, kLink},
      {"fifo", FileAccess::Read, kInvalid},
      {"fifo", FileAccess::Rewrite, kInvalid},
      {"sub", FileAccess::ReadWrite, kIsFolder},
      {"", FileAccess::Read, kInvalid},
      {".", FileAccess::Read, kInvalid},
      {"..", FileAccess::ReadWrite, kInvalid},
      {"sub/x", FileAccess::ReadWrite, kInvalid},
      {std::string("plain\0x", 7), FileAccess::Read, kInvalid},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    FileHandle f = p.folder.open_file(c.name, c.access, ec);
    EXPECT_FALSE(f.valid()) << c.name;
    EXPECT_EQ(ec, c.expected) << c.name;
  }
  // A refusal must come before any effect. Following "link" for Rewrite would have emptied the
  // outside file, and following "dangling" for ReadWrite would have created its target.
  EXPECT_EQ(read_file(p.outside), "outside bytes");
  EXPECT_FALSE(fs::exists(p.tmp / "nowhere"));
  EXPECT_FALSE(fs::exists(p.inside / "sub" / "x"));
}

TEST(FolderHandle, OpensCreatesAndEmptiesRegularFiles) {
  Planted p;
  std::error_code ec;
  const FileHandle kept = p.folder.open_file("plain", FileAccess::ReadWrite, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(fs::file_size(p.inside / "plain"), 11u);  // never truncated
  // ReadWrite creates a missing file with the given mode, while Read, further down, reports it as
  // missing.
  FileHandle created = p.folder.open_file("new", FileAccess::ReadWrite, ec, 0600);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(fs::status(p.inside / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Rewrite empties the file even though kept still has it open.
  FileHandle emptied = p.folder.open_file("plain", FileAccess::Rewrite, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(fs::file_size(p.inside / "plain"), 0u);
  EXPECT_FALSE(p.folder.open_file("missing", FileAccess::Read, ec).valid());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(FolderHandle, KindRemoveAndRenameNeverReachThroughALink) {
  Planted p;
  std::error_code ec;
  EXPECT_EQ(p.folder.kind("link", ec), NodeKind::Symlink);
  EXPECT_EQ(p.folder.kind("plain", ec), NodeKind::Regular);
  EXPECT_EQ(p.folder.kind("sub", ec), NodeKind::Directory);
  EXPECT_EQ(p.folder.kind("fifo", ec), NodeKind::Other);
  // A missing name is an answer and not an error: ec stays clear.
  EXPECT_EQ(p.folder.kind("missing", ec), NodeKind::Missing);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(p.folder.status("link", ec).is_symlink);

  p.folder.remove_file("link", ec);  // the link goes, its target stays
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_file(p.outside), "outside bytes");
  // remove_file refuses a folder.
  p.folder.remove_file("sub", ec);
  EXPECT_TRUE(ec);

  fs::create_symlink(p.outside, p.inside / "target");
  // Had the rename followed the link, the outside file would now hold "plain bytes".
  p.folder.rename("plain", "target", ec);  // replaces the link itself
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::is_symlink(p.inside / "target"));
  EXPECT_EQ(read_file(p.inside / "target"), "plain bytes");
  EXPECT_EQ(read_file(p.outside), "outside bytes");
  // The new name has to be a single component too, as with open_file, so a rename cannot move a
  // file out of the folder.
  p.folder.rename("target", "../escaped", ec);
  EXPECT_EQ(ec, kInvalid);
}

TEST(FolderHandle, DescendsWithoutLinksAndNeverAboveItself) {
  Planted p;
  fs::create_directories(p.inside / "sub" / "deep");
  write_file(p.inside / "sub" / "deep" / "f", "deep");
  // ".." is allowed as long as the walk stays at or below the start: "./sub/../sub/deep/" goes
  // down, back and down again, while "sub/../.." returns to the start and then takes one step too
  // many. A link is refused in the middle of a path as well, even in "sub/../dirlink/inside",
  // which would lead back to this very folder.
  struct Case {
    std::string relative;
    std::error_code expected;
  } cases[] = {
      {"sub/deep", {}}, {"./sub/../sub/deep/", {}}, {"dirlink", kLink},    {"sub/../dirlink/inside", kLink},
      {"..", kOutside}, {"sub/../..", kOutside},    {"plain", kNotFolder}, {"/tmp", kInvalid},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    FolderHandle below = p.folder.descend(c.relative, ec);
    EXPECT_EQ(ec, c.expected) << c.relative;
    if (!c.expected) {
      // "f" exists only in sub/deep, so finding it shows that the walk ended in the right folder.
      EXPECT_EQ(below.kind("f", ec), NodeKind::Regular) << c.relative;
    }
  }
  std::error_code ec;
  // An empty path stands for the folder itself.
  EXPECT_EQ(p.folder.descend("", ec).kind("plain", ec), NodeKind::Regular);
  EXPECT_EQ(p.folder.final_path(), fs::canonical(p.inside));
}

}  // namespace
}  // namespace qel::platform
#else
#include <gtest/gtest.h>

TEST(FolderHandle, LinuxOnly) {
  GTEST_SKIP()
      << "Linux only: its fixture plants symbolic links and a FIFO; the Windows twins are in windows_facilities_test.cpp";
}
#endif
