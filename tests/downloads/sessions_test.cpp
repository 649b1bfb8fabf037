#include "downloads/sessions.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "core/file_lock.hpp"
#include "downloads/download_test_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(DownloadFileName, LastComponentOfAWindowsPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mod.zip", "mod.zip"},
      {"a/b\\mod.zip", "mod.zip"},
      {"/mod.zip", "mod.zip"},
      {"folder/", "folder"},
      {"x/./", "x"},
      {"C:mod.zip", "mod.zip"},
      {"C:\\dir\\mod.zip", "mod.zip"},
      {"\\\\server\\share\\mod.zip", "mod.zip"},
      {"\\\\server\\share", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {"bad\xff.zip", std::nullopt},
      {"模组.zip", "模组.zip"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(download_file_name(in, false), out) << in;
    EXPECT_EQ(download_file_name(in, true), out) << in;
  }
}

// Names Windows would read as a device, a stream or another name keep their last component
// elsewhere; with the Windows rules they are no name at all ("文件名无效").
TEST(DownloadFileName, WindowsRulesRefuseDevicesStreamsAndTrailingDots) {
  for (const char* in :
       {"CON", "con.zip", "dir\\NUL.zip", "COM1.zip", "lpt1", "a.zip:evil", "mod.zip.", "mod.zip ", "a?.zip"}) {
    EXPECT_EQ(download_file_name(in, true), std::nullopt) << in;
    EXPECT_NE(download_file_name(in, false), std::nullopt) << in;
  }
  EXPECT_EQ(download_file_name("C:\\dir\\console.zip", true), "console.zip");
}

TEST(LowerUtf8, FullUnicodeLetters) {
  EXPECT_EQ(lower_utf8("ABC\xc3\x84\xce\xa3\xd0\x96/x"), "abc\xc3\xa4\xcf\x83\xd0\xb6/x");
}

TEST(DownloadLock, RefusesSecondDownloadOfTheSameRequestOrTarget) {
  TempDir dir;
  fs::create_directories(dir / "Mods");
  fs::create_directories(dir / "other");
  DlSessions table;
  auto first = acquire_download_lock(table, "https://h/a.zip|a.zip", dir / "Mods" / "a.zip");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(table.contains("https://h/a.zip|a.zip"));
  EXPECT_TRUE(table.contains(first->target_key()));
  EXPECT_TRUE(fs::exists(dir / "Mods" / "a.zip.part.lock"));

  struct Case {
    std::string key;
    fs::path target;
  };
  std::vector<Case> refused = {
      {"https://h/a.zip|a.zip", dir / "other" / "a.zip"},  // same key, other folder
      {"https://h/b.zip|a.zip", dir / "Mods" / "a.zip"},   // other URL, same target
      {"https://h/b.zip|A.ZIP", dir / "Mods" / "A.ZIP"},   // other letter case
  };
#ifndef _WIN32  // Wine makes no symbolic links
  fs::create_symlink(dir / "Mods", dir / "link");
  refused.push_back({"https://h/b.zip|a.zip", dir / "link" / "a.zip"});  // through a link
#endif
  for (const auto& c : refused) {
    auto again = acquire_download_lock(table, c.key, c.target);
    ASSERT_FALSE(again.ok()) << c.target;
    EXPECT_EQ(again.error(), kDownloadBusySentence);
  }
  EXPECT_EQ(table.entries().size(), 2u);

  auto other = acquire_download_lock(table, "https://h/b.zip|b.zip", dir / "Mods" / "b.zip");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->task(), first->task() + 1);  // refusals take no number

  first->release();
  first->release();  // once only
  EXPECT_EQ(table.entries().size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "Mods" / "a.zip.part.lock"));
  auto after = acquire_download_lock(table, "https://h/a.zip|a.zip", dir / "Mods" / "a.zip");
  EXPECT_TRUE(after.ok());
}

TEST(DownloadLock, MissingFolderIsReportedBeforeTheTable) {
  TempDir dir;
  DlSessions table;
  auto r = acquire_download_lock(table, "https://h/a|a", dir / "missing" / "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("无法访问下载目录：", 0), 0u);
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos);
  EXPECT_TRUE(table.entries().empty());
}

TEST(DownloadLock, ReleasedWhenTheGuardIsDroppedOrAnExceptionPasses) {
  TempDir dir;
  DlSessions table;
  try {
    auto g = acquire_download_lock(table, "https://h/a|a", dir / "a");
    ASSERT_TRUE(g.ok());
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(table.entries().empty());
  // The file lock went with it: this process can lock the file again.
  LockAttempt attempt = open_and_try_lock(dir / "a.part.lock");
  EXPECT_TRUE(attempt.locked());
}

TEST(DownloadLock, LockHeldByAnotherProcess) {
  TempDir dir;
#ifdef _WIN32
  // LockFileEx locks belong to a handle: a second handle here contends like another process.
  LockAttempt held = open_and_try_lock(dir / "a.zip.part.lock");
  ASSERT_TRUE(held.locked());
  DlSessions table;
  auto r = acquire_download_lock(table, "https://h/a.zip|a.zip", dir / "a.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kHeldByOtherSentence);
  EXPECT_TRUE(table.entries().empty());
  held.handle.reset();
  EXPECT_TRUE(acquire_download_lock(table, "https://h/a.zip|a.zip", dir / "a.zip").ok());
#else
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LockAttempt held = open_and_try_lock(dir / "a.zip.part.lock");
    char c = held.locked() ? 'L' : 'F';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  DlSessions table;
  auto r = acquire_download_lock(table, "https://h/a.zip|a.zip", dir / "a.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kHeldByOtherSentence);
  EXPECT_TRUE(table.entries().empty());
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(acquire_download_lock(table, "https://h/a.zip|a.zip", dir / "a.zip").ok());
#endif
}

TEST(DownloadCancel, FlagsOnlyRunningKeys) {
  TempDir dir;
  DlSessions table;
  EXPECT_FALSE(table.cancel("https://h/a|a"));
  EXPECT_FALSE(table.any_running());
  auto g = acquire_download_lock(table, "https://h/a|a", dir / "a");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->cancelled());
  EXPECT_TRUE(table.any_running());
  EXPECT_TRUE(table.cancel("https://h/a|a"));
  EXPECT_TRUE(table.any_running());  // asked to stop, it still holds its target
  EXPECT_TRUE(table.cancel("https://h/a|a"));
  EXPECT_TRUE(g->cancelled());
  EXPECT_FALSE(table.is_cancelled(g->target_key()));
  g->release();
  EXPECT_FALSE(table.any_running());
  EXPECT_FALSE(table.cancel("https://h/a|a"));
  EXPECT_TRUE(table.is_cancelled("https://h/a|a"));
}

}  // namespace
}  // namespace qel
