// A second start's signal reaches a real Win32 window through the watcher and the main-thread
// queue: the window is un-minimised, shown and focused on the thread that owns it; the second
// start is the real client, started as a process of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/app_dirs.hpp"
#include "core/file_lock.hpp"
#include "main/activation.hpp"
#include "shell/win32/main_thread.hpp"
#include "shell/win32/support.hpp"
#include "shell/win32/window_requests.hpp"

namespace qel::shell::win32 {
namespace {

namespace fs = std::filesystem;

TEST(MainThreadQueue, StepsFromOtherThreadsRunOnTheLoopThreadInOrder) {
  auto queue = MainThreadQueue::create();
  ASSERT_TRUE(queue);
  const DWORD main = GetCurrentThreadId();
  std::vector<int> order;
  std::atomic<bool> waited{false};
  std::thread other([&] {
    queue->post([&] { order.push_back(GetCurrentThreadId() == main ? 1 : -1); });
    waited = queue->run_and_wait([&] { order.push_back(GetCurrentThreadId() == main ? 2 : -2); });
  });
  ASSERT_TRUE(testing::pump_until([&] { return waited.load(); }));
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  bool ran = false;
  EXPECT_TRUE(queue->run_and_wait([&] { ran = true; })) << "on the main thread it runs at once";
  EXPECT_TRUE(ran);
}

// The watcher's requests, posted to the thread that owns the window.
class QueuedActivator final : public MainWindowActivator {
 public:
  QueuedActivator(std::shared_ptr<MainThreadQueue> queue, HWND window) : queue_(std::move(queue)), window_(window) {}
  bool has_main() override { return true; }
  void unminimize_main() override {
    queue_->post([w = window_] { unminimize_window(w); });
  }
  void show_main() override {
    queue_->post([w = window_] { show_window_without_focus(w); });
  }
  void focus_main() override {
    queue_->post([w = window_] { focus_window(w); });
  }

 private:
  std::shared_ptr<MainThreadQueue> queue_;
  HWND window_;
};

HWND make_window() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QelActivationTestWindow";
  RegisterClassExW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, L"main", WS_OVERLAPPEDWINDOW, 100, 100, 400, 300, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = fs::path(tmp) / ("qel-activation-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
    signal_ = dir_ / kActivationFileName;
    queue_ = MainThreadQueue::create();
    ASSERT_TRUE(queue_);
    window_ = make_window();
    ASSERT_TRUE(window_);
  }
  void TearDown() override {
    DestroyWindow(window_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, signal_;
  std::shared_ptr<MainThreadQueue> queue_;
  HWND window_ = nullptr;
};

TEST_F(ActivationTest, SecondStartShowsTheHiddenWindowAndRestoresTheMinimisedOne) {
  ActivationWatcher watcher(signal_, std::make_shared<QueuedActivator>(queue_, window_), std::chrono::milliseconds(50));
  // Hidden to the tray: a second start shows it.
  ASSERT_FALSE(IsWindowVisible(window_));
  write_activation_signal(signal_);
  ASSERT_TRUE(testing::pump_until([&] { return IsWindowVisible(window_) != FALSE; }));
  EXPECT_TRUE(testing::pump_until([&] { return !fs::exists(signal_); })) << "the signal is consumed";

  // Minimised: a second start restores it.
  ShowWindow(window_, SW_MINIMIZE);
  ASSERT_TRUE(testing::pump_until([&] { return IsIconic(window_) != FALSE; }));
  std::thread second([&] { write_activation_signal(signal_); });
  second.join();
  EXPECT_TRUE(testing::pump_until([&] { return !IsIconic(window_) && IsWindowVisible(window_); }));
}

// This test process stands as the first client: it holds the instance lock of the data folder
// and watches for the signal with a real window, as the client's setup does.
TEST(ActivationAcrossProcesses, ASecondStartOfTheClientBringsTheFirstForwardAndEnds) {
  const fs::path data = app_data_dir();
  std::error_code ec;
  fs::remove(data / kActivationFileName, ec);
  fs::create_directories(data);
  LockAttempt first = open_and_try_lock(data / kInstanceLockFileName);
  ASSERT_TRUE(first.locked()) << first.error;
  auto queue = MainThreadQueue::create();
  ASSERT_TRUE(queue);
  HWND window = make_window();
  ASSERT_TRUE(window);
  ShowWindow(window, SW_SHOWMINNOACTIVE);
  ASSERT_TRUE(testing::pump_until([&] { return IsIconic(window) != FALSE; }));
  ActivationWatcher watcher(data / kActivationFileName, std::make_shared<QueuedActivator>(queue, window),
                            std::chrono::milliseconds(50));

  testing::StartedProgram second;
  testing::start_program(testing::beside_test_program(L"qel-download-station.exe"), second);
  ASSERT_TRUE(second.started);
  ASSERT_TRUE(testing::pump_until([&] { return WaitForSingleObject(second.process.hProcess, 0) == WAIT_OBJECT_0; },
                                  std::chrono::seconds(60)));
  DWORD code = 1;
  GetExitCodeProcess(second.process.hProcess, &code);
  EXPECT_EQ(code, 0u) << "a second start ends orderly";
  EXPECT_TRUE(testing::pump_until([&] { return IsWindowVisible(window) && !IsIconic(window); }))
      << "the first client's window is restored";
  EXPECT_TRUE(testing::pump_until([&] { return !fs::exists(data / kActivationFileName); }));
  EXPECT_EQ(testing::find_window_of(second.process.dwProcessId, L"#32770"), nullptr);
  DestroyWindow(window);
}

}  // namespace
}  // namespace qel::shell::win32
