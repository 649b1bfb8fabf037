/*
 * Checks that the ledger lock keeps other holders out. A holder in the same process makes acquire
 * wait while try_acquire fails at once; a holder in another process makes both fail at once with
 * the same sentence. The lock is a value that frees itself when destroyed, so the tests decide
 * when it is released through scopes, a move or the end of a child process. The last test covers
 * paths where no lock file can be opened.
 */
#include "game_directory/ledger_lock.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "game_folder_support.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using testing::mkdirs;
using testing::put;
using testing::TempDir;

TEST(LedgerLock, ASecondCallerInThisProcessWaitsThenGetsIt) {
  TempDir data;
  auto first = LedgerLock::acquire(data.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::is_regular_file(data / kLedgerLockName));

  std::promise<void> calling;
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    calling.set_value();
    auto lock = LedgerLock::acquire(data.path());
    EXPECT_TRUE(lock) << (lock ? "" : lock.error());
    acquired = true;
  });
  // Waits until the second thread is about to call acquire. It may not be blocked there yet, but
  // acquired must stay false either way, because first still holds the lock.
  calling.get_future().wait();
  auto busy = LedgerLock::try_acquire(data.path());  // the try-only form answers at once
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kLedgerBusySentence);
  EXPECT_FALSE(acquired);
  { auto release = std::move(*first); }
  // The block above moved the lock into a local that died at once, which lets the second thread
  // through. Joining before that release would never return.
  second.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(LedgerLock::try_acquire(data.path()));
}

TEST(LedgerLock, AHolderInAnotherProcessFailsItAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: the other holder is a forked child; two Windows processes contending for "
                  "LockFileEx are in the platform's windows_facilities_test";
#else
  TempDir data;
  // The child reports its result through ready and then stays alive, holding the lock, until
  // release is closed.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto lock = LedgerLock::acquire(data.path());
    char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // Blocks until the child has tried the lock, so the attempts below cannot run before it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  for (auto attempt : {&LedgerLock::acquire, &LedgerLock::try_acquire}) {
    auto lock = attempt(data.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), kLedgerBusySentence);
  }
  ::close(release[1]);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  // waitpid has returned, so the child is gone and its lock with it.
  EXPECT_TRUE(LedgerLock::acquire(data.path()));
#endif
}

TEST(LedgerLock, LockPathThatIsNoRegularFileIsRefused) {
  const struct {
    const char* what;
    std::function<void(const fs::path& data)> setup;
    const char* sentence;
  } cases[] = {
      {"a folder", [](const fs::path& d) { mkdirs(d / kLedgerLockName); }, "目录验证锁不是普通文件，已停止操作"},
#ifndef _WIN32  // Wine cannot make links
      {"a link", [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / kLedgerLockName); },
       "目录验证锁不是普通文件，已停止操作"},
#endif
  };
  for (const auto& c : cases) {
    TempDir data;
    c.setup(data.path());
    for (auto attempt : {&LedgerLock::acquire, &LedgerLock::try_acquire}) {
      auto lock = attempt(data.path());
      ASSERT_FALSE(lock) << c.what;
      EXPECT_EQ(lock.error(), c.sentence) << c.what;
    }
    // Had the link been followed, creating the lock file would have made its target.
    EXPECT_FALSE(fs::exists(data / "elsewhere")) << c.what;
  }
  TempDir t;
  // A regular file stands where a parent folder is needed, so the data folder cannot be made.
  put(t / "file");
  auto lock = LedgerLock::acquire(t / "file" / "data");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "无法准备本机目录验证记录");
}

}  // namespace
}  // namespace qel::game_directory
