// Linux only by nature: on Windows this file is one skipped test that says why.
#ifndef _WIN32
#include "platform/processes.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_program.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::platform {
namespace {

const ProcessRow* row_of(const ProcessTable& table, int pid) {
  for (const auto& row : table.rows) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

TEST(ProcessWalk, ListsLiveProcessesWithParentsNamesAndStartTicks) {
  testing::TempDir dir;
  // A name with blanks and parentheses, as the kernel's command-name field may hold.
  auto odd = testing::FakeProgram::start("game", dir.path(), "odd) name (x");
  ASSERT_TRUE(odd);
  auto table = walk_processes();
  ASSERT_TRUE(table) << table.error().text;
  EXPECT_GT(table->boot_time_s, 1'000'000'000u);

  const ProcessRow* self = row_of(*table, static_cast<int>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, static_cast<int>(::getppid()));
  EXPECT_EQ(self->start_ticks, process_start_ticks(::getpid()));
  EXPECT_EQ(self->image_path, std::filesystem::read_symlink("/proc/self/exe").string());

  const ProcessRow* child = row_of(*table, odd->pid());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->ppid, static_cast<int>(::getpid()));
  EXPECT_EQ(child->comm, "odd) name (x");
  EXPECT_EQ(child->image_path, (dir.path() / "odd) name (x").string());
  EXPECT_EQ(image_base_name(*child->image_path), "odd) name (x");
  EXPECT_GE(child->start_ticks, self->start_ticks);
}

TEST(ProcessWalk, AnEndedProcessAwaitingItsParentIsLeftOut) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Wait for the state the test needs: the child has ended and is not reaped yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto table = walk_processes();
  ASSERT_TRUE(table);
  EXPECT_FALSE(row_of(*table, pid));
  ::waitpid(pid, nullptr, 0);
}

// The kernel's own threads run no program: the walk lists none and reads nothing more of them.
TEST(ProcessWalk, KernelThreadsAreLeftOut) {
  std::ifstream stat("/proc/2/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.find("(kthreadd)") == std::string::npos)
    GTEST_SKIP() << "no kernel thread is seen here (a process namespace of its own)";
  auto table = walk_processes();
  ASSERT_TRUE(table) << table.error().text;
  EXPECT_FALSE(row_of(*table, 2));
  for (const auto& row : table->rows) EXPECT_NE(row.ppid, 2) << row.pid << " " << row.comm;
  EXPECT_TRUE(row_of(*table, static_cast<int>(::getpid())));
}

}  // namespace
}  // namespace qel::platform
#else
#include <gtest/gtest.h>

TEST(ProcessWalk, LinuxOnly) {
  GTEST_SKIP()
      << "Linux only: it starts the Linux fake game and reads /proc; the Windows twins are in windows_facilities_test.cpp";
}
#endif
