// Linux only by nature: on Windows this file is one skipped test that says why.
#ifndef _WIN32
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/temp_dir_support.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

// Every child gets a limit of ten seconds, so one that hangs ends its test instead of blocking the
// run.
ChildOptions opts(std::vector<std::string> argv) {
  ChildOptions o;
  o.argv = std::move(argv);
  o.time_limit = 10s;
  return o;
}

TEST(ChildProcess, CapturesBothStreamsExitCodeAndStdin) {
  // cat ends only at the end of its input, so run_child has to close the child's stdin after
  // writing stdin_data.
  auto o = opts({"/bin/sh", "-c", "cat; echo err >&2; exit 3"});
  o.stdin_data = "hello\n";
  auto r = run_child(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(ChildProcess, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  // printf repeats its format for each remaining argument, so every "|" marks the end of one
  // argument. A shell in between would have expanded "$(id)" and split at ";".
  auto r = run_child(opts({"/usr/bin/printf", "%s|", "$(id)", "a b", "'q'", ";rm -rf x"}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "$(id)|a b|'q'|;rm -rf x|");
}

TEST(ChildProcess, LargeOutputIsReadWholeAndCapped) {
  auto o = opts({"/usr/bin/head", "-c", "1000000", "/dev/zero"});
  std::size_t seen = 0;
  o.on_stdout = [&](std::string_view chunk) {
    EXPECT_LE(chunk.size(), 64u * 1024);
    seen += chunk.size();
  };
  // Limits only what is kept in the result. The callback still sees all 1000000 bytes, while out
  // holds 100000.
  o.max_capture = 100000;
  auto r = run_child(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen, 1000000u);
  EXPECT_EQ(r->out.size(), 100000u);
}

TEST(ChildProcess, TimeLimitKillsTheWholeGroup) {
  // Killing the shell alone would leave a sleep holding the output pipes open for 30 seconds; the
  // bound of 5 seconds below shows that the whole group went.
  auto o = opts({"/bin/sh", "-c", "sleep 30 & sleep 30"});
  o.time_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run_child(o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ChildProcess, CancelFlagEndsTheChild) {
  std::atomic<bool> cancel{false};
  auto o = opts({"/bin/sleep", "30"});
  o.cancel = &cancel;
  // The flag is set from another thread while run_child blocks this one, so it has to be atomic
  // and outlive the call.
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto r = run_child(o);
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
}

TEST(ChildProcess, StartFailuresGiveTheSystemText) {
  // A program that cannot be executed is a failed start with an error text, not a child with an
  // exit code.
  auto missing = run_child(opts({"/nonexistent/program"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A bare name is not looked up in PATH unless asked to.
  EXPECT_FALSE(run_child(opts({"true"})).ok());
  auto searched = opts({"true"});
  searched.search_path = true;
  EXPECT_TRUE(run_child(searched).ok());
}

TEST(ChildProcess, InheritedDescriptorsAreClosed) {
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 77 would reach the program unless
  // run_child closes it.
  ASSERT_EQ(::dup2(opened, 77), 77);  // deliberately without close-on-exec
  ::close(opened);
  auto r = run_child(opts({"/bin/sh", "-c", "test -e /proc/self/fd/77 && echo leaked || echo closed"}));
  ::close(77);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "closed\n");
}

TEST(ChildProcess, EnvironmentAndWorkingFolder) {
  qel::testing::TempDir tmp;
  auto o = opts({"/bin/sh", "-c", "echo \"$QEL_X\"; pwd"});
  o.env_set = {{"QEL_X", "v1"}};
  o.working_dir = tmp.path();
  auto r = run_child(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "v1\n" + tmp.path().string() + "\n");
}

TEST(ChildProcess, DetachedStartOutlivesTheCall) {
  qel::testing::TempDir tmp;
  auto marker = tmp / "marker";
  // With sh -c the first argument after the script becomes $0, so the path needs no quoting inside
  // the script.
  ASSERT_TRUE(start_detached({"/bin/sh", "-c", "echo done > \"$0\"", marker.string()}).ok());
  // Waits up to 200 times 10 ms, about 2 seconds. It compares the content because the shell
  // creates the file before echo writes to it.
  for (int i = 0; i < 200 && qel::testing::read_file(marker) != "done\n"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(qel::testing::read_file(marker), "done\n");
  auto bad = start_detached({"/nonexistent/x"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qel::platform
#else
#include <gtest/gtest.h>

TEST(ChildProcess, LinuxOnly) {
  GTEST_SKIP()
      << "Linux only: its cases run /bin/sh, printf and /proc; the Windows twins are in windows_facilities_test.cpp";
}
#endif
