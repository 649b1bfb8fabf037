/*
 * Drives a real frameless window with Win32 messages on the test's own thread and compares its
 * state with what its handlers told the fixture. Sizes are given in logical units and read back in
 * pixels, so expectations multiply by the scale and add 0.5 before truncating, which rounds to the
 * nearest pixel. Sent messages are handled before the call returns; changes made through the
 * window's own methods are awaited by pumping.
 */
#include "shell/win32/main_window.hpp"

#include <gtest/gtest.h>

#include "shell/win32/support.hpp"

namespace qel::shell::win32 {
namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainWindowHandlers handlers;
    handlers.close_requested = [this] { ++closes_; };
    handlers.resized = [this](int w, int h) { last_size_ = SIZE{w, h}; };
    handlers.rescaled = [this] { ++rescales_; };
    // A failed creation ends SetUp with a fatal failure, and GoogleTest then skips the test body,
    // so the tests use window_ without checking it.
    auto made = MainWindow::create("岚途客下载站", 1261, 788, std::move(handlers));
    ASSERT_TRUE(made) << made.error();
    window_ = std::move(*made);
  }
  std::unique_ptr<MainWindow> window_;
  int closes_ = 0;
  int rescales_ = 0;
  SIZE last_size_{0, 0};
};

TEST_F(MainWindowTest, CreatedHiddenFramelessAtTheLogicalSizeTimesTheScale) {
  EXPECT_FALSE(IsWindowVisible(window_->hwnd()));
  EXPECT_EQ(testing::window_text(window_->hwnd()), L"岚途客下载站");
  const double s = window_->scale();
  const SIZE inner = window_->inner_size();
  // At scale 1.5 the width is 1891.5 + 0.5, truncated to 1892, and the height is 1182.
  EXPECT_EQ(inner.cx, static_cast<LONG>(1261 * s + 0.5));
  EXPECT_EQ(inner.cy, static_cast<LONG>(788 * s + 0.5));
  const RECT outer = window_->outer_rect();
  EXPECT_EQ(outer.right - outer.left, inner.cx) << "no system frame";
  EXPECT_EQ(GetWindowLongPtrW(window_->hwnd(), GWL_STYLE) & (WS_CAPTION | WS_THICKFRAME), 0);
}

TEST_F(MainWindowTest, CloseRequestIsReportedAndTheWindowStays) {
  // The default window procedure destroys a window on WM_CLOSE, so a window that still exists
  // shows the message was intercepted.
  SendMessageW(window_->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(IsWindow(window_->hwnd()));
}

TEST_F(MainWindowTest, MinimiseMaximiseRestoreAndTheMinimumSize) {
  ShowWindow(window_->hwnd(), SW_SHOWNA);
  window_->maximize();
  ASSERT_TRUE(testing::pump_until([&] { return window_->maximized(); }));
  window_->restore();
  ASSERT_TRUE(testing::pump_until([&] { return !window_->maximized(); }));
  window_->minimize();
  ASSERT_TRUE(testing::pump_until([&] { return window_->minimized(); }));
  window_->restore();
  ASSERT_TRUE(testing::pump_until([&] { return !window_->minimized(); }));

  window_->set_min_size(900, 600);
  // These are raw pixels far below the minimum, which must win: at scale 1.5 the client area ends
  // up 1350 by 900.
  SetWindowPos(window_->hwnd(), nullptr, 0, 0, 200, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const double s = window_->scale();
  const SIZE inner = window_->inner_size();
  EXPECT_EQ(inner.cx, static_cast<LONG>(900 * s + 0.5));
  EXPECT_EQ(inner.cy, static_cast<LONG>(600 * s + 0.5));
  EXPECT_EQ(last_size_.cx, inner.cx) << "resizes are reported with the client size";
}

// Dragged to a screen of another scale, the window takes the rectangle the system suggests
// (its logical size there), keeps its 900 × 600 logical minimum in that screen's pixels and
// says so, so the start-up clip can follow.
TEST_F(MainWindowTest, OnAScreenOfAnotherScaleTheWindowKeepsItsLogicalSizes) {
  ShowWindow(window_->hwnd(), SW_SHOWNA);
  window_->set_min_size(900, 600);
  const RECT before = window_->outer_rect();
  // Picks a DPI that differs from the current one, so the change is real: 144 becomes 96, anything
  // else becomes 144.
  const UINT dpi = static_cast<UINT>(window_->scale() * 96 + 0.5) == 144 ? 96 : 144;
  const double s = dpi / 96.0;
  // The offset of 40 and 30 pixels makes the position checks below prove a move as well as a
  // resize.
  const RECT suggested{before.left + 40, before.top + 30, before.left + 40 + static_cast<LONG>(1261 * s + 0.5),
                       before.top + 30 + static_cast<LONG>(788 * s + 0.5)};
  SendMessageW(window_->hwnd(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
  // Exact comparison works because s is 1.0 or 1.5, both exact in a double.
  EXPECT_EQ(window_->scale(), s);
  EXPECT_EQ(rescales_, 1);
  const RECT after = window_->outer_rect();
  EXPECT_EQ(after.left, suggested.left);
  EXPECT_EQ(after.top, suggested.top);
  EXPECT_EQ(after.right - after.left, suggested.right - suggested.left);
  EXPECT_EQ(after.bottom - after.top, suggested.bottom - suggested.top);
  EXPECT_EQ(last_size_.cx, suggested.right - suggested.left) << "the page surface follows";

  // The minimum in the new screen's pixels, for a drag (WM_GETMINMAXINFO) and any other resize.
  MINMAXINFO info{};
  // The structure starts zeroed, so the sizes checked next must have been filled in while the
  // message was handled.
  SendMessageW(window_->hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, static_cast<LONG>(900 * s + 0.5));
  EXPECT_EQ(info.ptMinTrackSize.y, static_cast<LONG>(600 * s + 0.5));
  SetWindowPos(window_->hwnd(), nullptr, 0, 0, 200, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(window_->inner_size().cx, static_cast<LONG>(900 * s + 0.5));
  EXPECT_EQ(window_->inner_size().cy, static_cast<LONG>(600 * s + 0.5));
}

TEST_F(MainWindowTest, RegionClipsToTheBandsAndIsRemoved) {
  // Together the bands make a 104 by 104 shape lacking 10 by 2 pixels at each corner. Right and
  // bottom edges are exclusive, so the middle band starts where the top one stops, at row 2.
  ASSERT_TRUE(window_->set_region({RECT{10, 0, 94, 2}, RECT{0, 2, 104, 102}, RECT{10, 102, 94, 104}}));
  // GetWindowRgn copies into a region the caller has already made, so this one belongs to the test
  // and is deleted at the end.
  HRGN r = CreateRectRgn(0, 0, 0, 0);
  ASSERT_NE(GetWindowRgn(window_->hwnd(), r), ERROR);
  RECT box{};
  GetRgnBox(r, &box);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.right, 104);
  EXPECT_EQ(box.bottom, 104);
  EXPECT_FALSE(PtInRegion(r, 1, 1)) << "the corner is clipped";
  ASSERT_TRUE(window_->set_region({}));
  EXPECT_EQ(GetWindowRgn(window_->hwnd(), r), ERROR) << "no clip";
  DeleteObject(r);
}

}  // namespace
}  // namespace qel::shell::win32
