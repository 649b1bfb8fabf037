#include "core/file_lock.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

#ifndef _WIN32
// Runs one lock attempt in a child process: exit 0 locked, 1 held by another, 2 failed.
// With a gate, the child reports on `attempted` once it has tried, then holds what it won until
// the parent closes `release`, so both attempts of a round overlap whatever the machine's load.
struct Gate {
  int attempted[2] = {-1, -1};
  int release[2] = {-1, -1};
};

pid_t attempt_in_child(const std::filesystem::path& p, const Gate* gate = nullptr) {
  pid_t pid = ::fork();
  if (pid == 0) {
    LockAttempt a = open_and_try_lock(p);
    if (gate) {
      ::close(gate->release[1]);
      char one = 1, ignored;
      (void)!::write(gate->attempted[1], &one, 1);
      (void)!::read(gate->release[0], &ignored, 1);  // returns when the parent closes its end
    }
    ::_exit(a.locked() ? 0 : a.held_by_other() ? 1 : 2);
  }
  return pid;
}

int exit_of(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

TEST(FileLock, ConflictsInsideOneProcessAndNeverTruncates) {
  TempDir tmp;
  const auto p = tmp / "instance.lock";
  write_file(p, "content stays");
  LockAttempt first = open_and_try_lock(p);
  ASSERT_TRUE(first.locked()) << first.error;
  LockAttempt second = open_and_try_lock(p);
  EXPECT_TRUE(second.held_by_other());
  EXPECT_FALSE(second.handle.valid());
  first.handle.reset();
  EXPECT_TRUE(open_and_try_lock(p).locked());
  EXPECT_EQ(read_file(p), "content stays");
}

TEST(FileLock, TwoProcessesContendAndExactlyOneWins) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: its attempts run in forked children; two Windows processes contending for "
                  "LockFileEx are in the platform's windows_facilities_test";
#else
  TempDir tmp;
  const auto p = tmp / "x.part.lock";
  for (int round = 0; round < 5; ++round) {
    Gate gate;
    ASSERT_EQ(::pipe(gate.attempted), 0);
    ASSERT_EQ(::pipe(gate.release), 0);
    pid_t a = attempt_in_child(p, &gate);
    pid_t b = attempt_in_child(p, &gate);
    char got[2];
    ASSERT_EQ(::read(gate.attempted[0], got, 1), 1);
    ASSERT_EQ(::read(gate.attempted[0], got + 1, 1), 1);
    for (int fd : {gate.attempted[0], gate.attempted[1], gate.release[0], gate.release[1]}) ::close(fd);
    int ea = exit_of(a), eb = exit_of(b);
    EXPECT_EQ((ea == 0) + (eb == 0), 1) << ea << " " << eb;
    EXPECT_EQ((ea == 1) + (eb == 1), 1) << ea << " " << eb;
  }
  // Held here, refused there; released when the holder's process ends.
  LockAttempt mine = open_and_try_lock(p);
  ASSERT_TRUE(mine.locked());
  EXPECT_EQ(exit_of(attempt_in_child(p)), 1);
  mine.handle.reset();
  EXPECT_EQ(exit_of(attempt_in_child(p)), 0);
  EXPECT_TRUE(open_and_try_lock(p).locked());
#endif
}

TEST(FileLock, OpenFailureGivesItsText) {
  TempDir tmp;
  LockAttempt a = open_and_try_lock(tmp.path());  // a folder cannot be opened for writing
  EXPECT_EQ(a.kind, LockAttempt::Kind::Failed);
  LockAttempt b = open_and_try_lock(tmp / "missing" / "x.lock");
  EXPECT_EQ(b.kind, LockAttempt::Kind::Failed);
#ifdef _WIN32
  // The system's own sentences, whatever the language of its messages.
  EXPECT_EQ(a.error.rfind("无法访问占用保护文件：", 0), 0u) << a.error;
  EXPECT_EQ(b.error.rfind("无法访问占用保护文件：", 0), 0u) << b.error;
#else
  EXPECT_EQ(a.error, "无法访问占用保护文件：Is a directory (os error 21)");
  EXPECT_EQ(b.error, "无法访问占用保护文件：No such file or directory (os error 2)");
#endif
}

}  // namespace
}  // namespace qel
