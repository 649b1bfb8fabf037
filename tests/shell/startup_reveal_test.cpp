/*
 * Drives StartupReveal directly against a fake window system that records each request as a line
 * of text, with a clock the test sets by hand. The usual path is show(), ready() to measure the
 * window and create the backdrop, region() once per animation frame, then finish(), which sets the
 * shared finished flag and returns the queued log lines. Most checks compare the recorded
 * requests, often in exact order, because the order decides what the user sees. The rest cover
 * refused arguments, failing requests, scale changes and calls made too early or too late.
 */
#include "shell/startup_reveal.hpp"

#include <algorithm>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/fake_shell.hpp"

namespace qel::shell {
namespace {

using ::testing::ElementsAre;
using testing::FakeWindows;

class RevealTest : public ::testing::Test {
 protected:
  FakeWindows w;
  std::atomic<bool> finished{false};
  std::int64_t now = 40;
  // Declared last because it holds on to the windows and the flag: they are built before it and
  // destroyed after it. The clock reads now through the fixture, so assigning now moves the time.
  StartupReveal reveal{w, finished, [this] { return now; }};

  // A failed finish is recorded with its error and gives an empty list, since an ASSERT cannot be
  // used in a function that returns a value.
  std::vector<std::string> finish_lines(bool transparent = false) {
    auto lines = reveal.finish(transparent);
    EXPECT_TRUE(lines.ok()) << (lines.ok() ? "" : lines.error());
    return lines.ok() ? *lines : std::vector<std::string>{};
  }
};

TEST_F(RevealTest, FullRevealFromLogoToWindow) {
  ASSERT_TRUE(reveal.show());
  ASSERT_TRUE(reveal.ready(false));
  EXPECT_FALSE(finished.load());
  // The first two requests come from show(), the other four from ready(), which ends by releasing
  // the clip on the main window.
  EXPECT_THAT(w.calls, ElementsAre("frame square", "show_main", "create_backdrop", "frame square", "accent off",
                                   "main_region none"));
  w.calls.clear();

  // First frame: the logo square in the middle; one-time preparation, own corners.
  ASSERT_TRUE(reveal.region(578.5, 342, 104, 104, 31.2));
  // The edges 578.5 and 682.5 become 579 and 682, so the 104 wide square covers 103 whole pixels.
  // The window stands at 100,50, which puts the backdrop at 679,392. The corners are given as a
  // diameter: 2 * 31.2 = 62.4, hence d62.
  EXPECT_THAT(w.calls, ElementsAre("prepare_backdrop", "backdrop_region 0,0,103,104 d62",
                                   "place_backdrop 103x104@679,392", "main_region 579,342,682,446 d62"));
  w.calls.clear();
  // A frame narrower than half the window is not logged; the next wider one is, once.
  now = 60;
  // Half of 1261 is 630.5: 461 stays below it, so nothing is logged at 60 ms. The 1061 wide frame
  // at 80 ms passes it, and the full-width frame after that adds no second "middle".
  ASSERT_TRUE(reveal.region(400, 200, 461, 388, 20));
  now = 80;
  ASSERT_TRUE(reveal.region(100, 50, 1061, 688, 16));
  ASSERT_TRUE(reveal.region(0, 0, 1261, 788, 12));
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "prepare_backdrop"), 0);
  EXPECT_EQ(w.calls.back(), "main_region 0,0,1261,788 d24");

  now = 120;
  const auto lines = finish_lines();
  EXPECT_TRUE(finished.load());
  // Each line carries the time of its own frame, not of finish(), although they are handed over
  // together. Only the final line has the 120 ms of the finish, and it names no backdrop.
  EXPECT_THAT(lines, ElementsAre("native: startup edges first present=false +40ms",
                                 "native: fixed-content first main=1261x788@100,50 "
                                 "child=1261x788@100,50 backdrop=103x104@679,392 +40ms",
                                 "native: startup edges middle present=false +80ms",
                                 "native: fixed-content middle main=1261x788@100,50 "
                                 "child=1261x788@100,50 backdrop=1061x688@200,100 +80ms",
                                 "native: fixed-content final main=1261x788@100,50 "
                                 "child=1261x788@100,50 +120ms"));
  EXPECT_FALSE(w.backdrop_exists);
  EXPECT_TRUE(reveal.queued_lines().empty());
}

TEST_F(RevealTest, FinishEndsResizableWithMinimumNoBackdropAndTheFocus) {
  ASSERT_TRUE(reveal.ready(false));
  w.calls.clear();
  finish_lines();
  // The backdrop is hidden first but destroyed only after the main window has its page, minimum
  // size and normal frame back; the focus comes last.
  EXPECT_THAT(w.calls, ElementsAre("accent blur", "hide_backdrop", "main_region none", "webview fixed",
                                   "min_size 900x600", "resizable", "frame normal", "destroy_backdrop", "focus_main"));
}

TEST_F(RevealTest, FinishLeavesAWindowHiddenDuringTheRevealHiddenAndUnfocused) {
  ASSERT_TRUE(reveal.ready(false));
  // Stands for a user who hid the window while the reveal was running; finish() must not bring it
  // back.
  w.shown = false;
  w.calls.clear();
  finish_lines();
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "focus_main"), 0);
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "show_main"), 0);
}

TEST_F(RevealTest, ReducedMotionFinishRightAfterReadyLogsOnlyTheFinalLine) {
  ASSERT_TRUE(reveal.ready(false));
  const auto lines = finish_lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("native: fixed-content final ", 0), 0u);
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "place_backdrop"), 0);
}

TEST_F(RevealTest, FirstFrameWiderThanHalfLogsOnlyTheFirstPair) {
  ASSERT_TRUE(reveal.ready(false));
  // At 1000 wide this frame is already past 630.5, but it counts as the first one. The next frame
  // must not be logged as "middle", which leaves two lines for the first frame and one for the
  // end.
  ASSERT_TRUE(reveal.region(10, 10, 1000, 700, 12));
  ASSERT_TRUE(reveal.region(0, 0, 1261, 788, 12));
  const auto lines = finish_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("edges first"), std::string::npos);
  EXPECT_NE(lines[1].find("fixed-content first"), std::string::npos);
  EXPECT_NE(lines[2].find("fixed-content final"), std::string::npos);
}

TEST_F(RevealTest, RegionBeforeReadyAndAfterFinish) {
  // With a backdrop present, the missing geometry is the only reason left for a refusal.
  w.backdrop_exists = true;
  auto before = reveal.region(10, 10, 100, 100, 8);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "启动viewport尚未准备");

  ASSERT_TRUE(reveal.ready(false));
  finish_lines();
  w.backdrop_exists = true;  // even with a window present, a late frame changes nothing
  w.calls.clear();
  EXPECT_TRUE(reveal.region(10, 10, 100, 100, 8));
  EXPECT_TRUE(w.calls.empty());
}

TEST_F(RevealTest, RegionArgumentAndRangeChecks) {
  ASSERT_TRUE(reveal.ready(false));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y, width, height, radius, scale;
    const char* error;  // nullptr: accepted
  };
  // The first seven cases fail on the page's own numbers, the next ones after scaling to pixels.
  // For example 630.5 at scale 2 is 1261, just past the last column of a 1261 wide viewport, and
  // 0.3 to 0.7 holds no whole pixel.
  const Case cases[] = {
      {-1, 0, 10, 10, 0, 1, "启动区域参数无效"},
      {0, -1, 10, 10, 0, 1, "启动区域参数无效"},
      {0, 0, 0, 10, 0, 1, "启动区域参数无效"},
      {0, 0, 10, 0, 0, 1, "启动区域参数无效"},
      {0, 0, 10, 10, -1, 1, "启动区域参数无效"},
      {std::nan(""), 0, 10, 10, 0, 1, "启动区域参数无效"},
      {0, 0, inf, 10, 0, 1, "启动区域参数无效"},
      {1261, 0, 10, 10, 0, 1, "启动物理范围参数无效"},
      {0, 788, 10, 10, 0, 1, "启动物理范围参数无效"},
      {630.5, 0, 10, 10, 0, 2, "启动物理范围参数无效"},
      {0.3, 0.3, 0.4, 0.4, 0, 1, "启动物理范围过小"},
      {0, 0, 10, 10, 0, 0, "启动物理范围参数无效"},
      // Past the viewport's edge is cut, not refused.
      {1200, 700, 500, 500, 10, 1, nullptr},
      {0, 0, 10, 10, 0, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + " r" + std::to_string(c.radius) + " s" + std::to_string(c.scale));
    w.scale = c.scale;
    // The scale is picked up by ready(), so it is repeated after each change. It accepts even a
    // scale of 0; the refusal comes from region().
    ASSERT_TRUE(reveal.ready(false));
    w.calls.clear();
    Status s = reveal.region(c.x, c.y, c.width, c.height, c.radius);
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    } else {
      EXPECT_TRUE(s) << s.error();
    }
  }
  // The cut case placed the backdrop over the last 61 x 88 pixels only.
  w.scale = 1;
  ASSERT_TRUE(reveal.ready(false));
  w.calls.clear();
  ASSERT_TRUE(reveal.region(1200, 700, 500, 500, 10));
  // Index 2 follows prepare_backdrop and backdrop_region. 1261 - 1200 = 61 and 788 - 700 = 88,
  // placed at 100 + 1200 and 50 + 700.
  EXPECT_EQ(w.calls[2], "place_backdrop 61x88@1300,750");
}

TEST_F(RevealTest, ScaledGeometryAndFrameOutsideThePage) {
  // A window twice the scale, with 2 pixels of frame around the page on each side.
  w.scale = 2;
  w.outer = {10, 20, 2526, 1580};
  w.host = {12, 22, 2522, 1576};
  w.viewport = {2522, 1576};
  ASSERT_TRUE(reveal.ready(false));
  w.calls.clear();
  ASSERT_TRUE(reveal.region(578.5, 342, 104, 104, 31.2));
  // At scale 2 the square is 208 pixels wide, from 1157 to 1365. The backdrop also covers the 2
  // pixels of frame on each side, 208 + 4 = 212, and starts at 10 + 1157 = 1167 and 20 + 684 =
  // 704. The diameter is 2 * 31.2 * 2 = 124.8, so d125.
  EXPECT_THAT(w.calls, ElementsAre("prepare_backdrop", "backdrop_region 0,0,212,212 d125",
                                   "place_backdrop 212x212@1167,704", "main_region 1157,684,1365,892 d125"));
}

// The window moved to a screen of twice the scale: before the reveal the logo clip is made
// for the new scale; during it the frames are clipped by the geometry measured anew (no frame
// counts as the window having moved); afterwards nothing is clipped again.
TEST_F(RevealTest, AnotherScaleRedoesTheStartUpClip) {
  w.scale = 2;
  w.outer = {10, 20, 2522, 1576};
  ASSERT_TRUE(reveal.rescaled());
  // No ready() has run, so the clip comes from the window's size alone: a square of 217 pixels
  // around the middle of 2522x1576.
  EXPECT_THAT(w.calls, ElementsAre("main_region 1153,680,1370,897 d133"));

  w.scale = 1;
  w.outer = {100, 50, 1261, 788};
  ASSERT_TRUE(reveal.ready(false));
  w.scale = 2;
  w.outer = {10, 20, 2526, 1580};
  w.host = {12, 22, 2522, 1576};
  w.viewport = {2522, 1576};
  w.calls.clear();
  // Nothing is clipped at once, but the geometry is replaced. The next frame is the first and
  // therefore a logged one, which checks the window's position; against the old 100,50 it would
  // fail as a moved window.
  ASSERT_TRUE(reveal.rescaled());
  EXPECT_TRUE(w.calls.empty()) << w.calls.front();
  ASSERT_TRUE(reveal.region(578.5, 342, 104, 104, 31.2));
  EXPECT_THAT(w.calls, ElementsAre("prepare_backdrop", "backdrop_region 0,0,212,212 d125",
                                   "place_backdrop 212x212@1167,704", "main_region 1157,684,1365,892 d125"));

  finish_lines();
  w.calls.clear();
  ASSERT_TRUE(reveal.rescaled());
  EXPECT_TRUE(w.calls.empty()) << w.calls.front();
}

TEST_F(RevealTest, SystemRoundedBackdropKeepsNoRegionOfItsOwn) {
  w.system_corners = true;
  ASSERT_TRUE(reveal.ready(false));
  w.calls.clear();
  ASSERT_TRUE(reveal.region(500, 300, 200, 100, 20));
  ASSERT_TRUE(reveal.region(400, 250, 400, 200, 18));
  // Two frames but one request: the region is cleared once, not per frame. A rounded region's text
  // starts with "0,0,", which is what the loop below looks for.
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "backdrop_region none"), 1);
  for (const auto& c : w.calls) EXPECT_EQ(c.find("backdrop_region 0"), std::string::npos) << c;
}

TEST_F(RevealTest, FailedPreparationIsNotRetriedButLaterFramesStillPlace) {
  w.failing["prepare_backdrop"] = true;
  ASSERT_TRUE(reveal.ready(false));
  auto first = reveal.region(500, 300, 200, 100, 20);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "prepare_backdrop failed");
  w.calls.clear();
  ASSERT_TRUE(reveal.region(400, 250, 400, 200, 18));
  // The preparation counts as done even though it failed, so one bad request does not spoil every
  // later frame. Index 0 is then backdrop_region and index 1 the placing.
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "prepare_backdrop"), 0);
  EXPECT_EQ(w.calls[1].rfind("place_backdrop", 0), 0u);
}

TEST_F(RevealTest, WindowRequestFailuresBecomeTheirSentences) {
  struct Case {
    const char* failing;
    const char* step;
    const char* error;
  };
  // Some failures get a sentence of their own, the others pass on the text of the failed request.
  const Case cases[] = {
      {"backdrop_region", "region", "启动背景轮廓应用失败"},
      {"place_backdrop", "region", "place_backdrop failed"},
      {"main_region", "ready", "启动图标轮廓释放失败"},
      {"create_backdrop", "ready", "create_backdrop failed"},
      {"main_scale", "ready", "main_scale failed"},
      {"hide_backdrop", "finish", "hide_backdrop failed"},
      {"min_size", "finish", "min_size failed"},
      {"resizable", "finish", "resizable failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // Fresh objects for each case, because an entry in failing would otherwise still be there for
    // the next one.
    FakeWindows fw;
    std::atomic<bool> fin{false};
    StartupReveal r(fw, fin, [] { return 0; });
    // For the later steps ready() has to succeed first, so the failure is switched on only
    // afterwards.
    if (std::string(c.step) != "ready") {
      ASSERT_TRUE(r.ready(false));
    }
    fw.failing[c.failing] = true;
    std::string error;
    if (std::string(c.step) == "ready") {
      auto s = r.ready(false);
      ASSERT_FALSE(s);
      error = s.error();
    } else if (std::string(c.step) == "region") {
      auto s = r.region(500, 300, 200, 100, 20);
      ASSERT_FALSE(s);
      error = s.error();
    } else {
      auto s = r.finish(false);
      ASSERT_FALSE(s);
      error = s.error();
      // The flag stays set even when a later step fails.
      EXPECT_TRUE(fin.load());
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(RevealTest, MainWindowMovedDuringTheRevealFailsTheLoggedFrame) {
  ASSERT_TRUE(reveal.ready(false));
  ASSERT_TRUE(reveal.region(578.5, 342, 104, 104, 31.2));
  // The window's position is compared only in logged frames: the 200 wide frame passes, while the
  // 1100 wide one is the "middle" frame and finds the shift of 30.
  w.outer.x += 30;
  // Frames that are not logged do not check.
  EXPECT_TRUE(reveal.region(500, 300, 200, 100, 20));
  auto wide = reveal.region(50, 20, 1100, 700, 12);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "启动主窗口发生意外移动");
}

TEST_F(RevealTest, TransparentModeHasNoBackdropAndIgnoresRegions) {
  ASSERT_TRUE(reveal.ready(true));
  EXPECT_FALSE(w.backdrop_exists);
  // No create_backdrop here, unlike the same call with false.
  EXPECT_THAT(w.calls, ElementsAre("frame square", "accent off", "main_region none"));
  w.calls.clear();
  EXPECT_TRUE(reveal.region(500, 300, 200, 100, 20));
  EXPECT_TRUE(w.calls.empty());
  // Argument checks still come first.
  EXPECT_EQ(reveal.region(-1, 0, 1, 1, 0).error(), "启动区域参数无效");
  finish_lines(true);
  // finish(false) starts with "accent blur" instead, so the mode has to be passed to finish() as
  // well as to ready().
  EXPECT_EQ(w.calls.front(), "accent off");
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "hide_backdrop"), 0);
}

TEST_F(RevealTest, MissingWindows) {
  w.main_exists = false;
  EXPECT_EQ(reveal.show().error(), "主窗口不存在");
  EXPECT_EQ(reveal.ready(false).error(), "主窗口不存在");
  EXPECT_EQ(reveal.finish(false).error(), "主窗口不存在");
  w.main_exists = true;
  ASSERT_TRUE(reveal.ready(false));
  // The backdrop vanishes after ready(), so region() has its geometry but nothing to place.
  // finish() does not stop at the missing backdrop; its error is the one about the webview.
  w.backdrop_exists = false;
  EXPECT_EQ(reveal.region(10, 10, 10, 10, 1).error(), "启动背景窗不存在");
  w.failing["webview"] = true;
  EXPECT_EQ(reveal.finish(false).error(), "主Webview不存在");
}

TEST_F(RevealTest, BadViewportIsRefusedAndLeavesNoGeometry) {
  w.viewport = {0, 788};
  EXPECT_EQ(reveal.ready(false).error(), "启动viewport尺寸无效");
  // Without stored geometry a later region() is refused as not ready, so no frame is computed from
  // a zero width.
  EXPECT_FALSE(reveal.geometry().has_value());
}

TEST_F(RevealTest, SecondReadyEmptiesAnUnfinishedRevealAndReusesTheBackdrop) {
  ASSERT_TRUE(reveal.ready(false));
  ASSERT_TRUE(reveal.region(578.5, 342, 104, 104, 31.2));
  // The first frame queues two lines, the edges and the fixed content. They wait in the queue
  // until finish() hands them over or, as here, a new ready() drops them.
  EXPECT_EQ(reveal.queued_lines().size(), 2u);
  w.calls.clear();
  ASSERT_TRUE(reveal.ready(false));
  EXPECT_TRUE(reveal.queued_lines().empty());
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "create_backdrop"), 0);
  // The new reveal prepares the backdrop and logs "first" again.
  ASSERT_TRUE(reveal.region(578.5, 342, 104, 104, 31.2));
  EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "prepare_backdrop"), 1);
  EXPECT_NE(reveal.queued_lines()[0].find("edges first"), std::string::npos);
}

}  // namespace
}  // namespace qel::shell
