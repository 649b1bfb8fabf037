#include "shell/window_rules.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qel::shell {
namespace {

using nlohmann::json;

TEST(WindowRules, ConfigDecisionsCountOnlyTheJsonValueTrue) {
  struct Case {
    json cfg;
    CloseAction close;
    MinimizeAction minimize;
    bool autostart;
  };
  const Case cases[] = {
      {json::object(), CloseAction::Hide, MinimizeAction::Minimize, false},
      {{{"closeToQuit", true}, {"minimizeToTray", true}, {"autostart", true}},
       CloseAction::Quit,
       MinimizeAction::HideToTray,
       true},
      {{{"closeToQuit", false}, {"minimizeToTray", false}, {"autostart", false}},
       CloseAction::Hide,
       MinimizeAction::Minimize,
       false},
      {{{"closeToQuit", "true"}, {"minimizeToTray", "true"}, {"autostart", "true"}},
       CloseAction::Hide,
       MinimizeAction::Minimize,
       false},
      {{{"closeToQuit", 1}, {"minimizeToTray", 1}, {"autostart", 1}},
       CloseAction::Hide,
       MinimizeAction::Minimize,
       false},
      {json(nullptr), CloseAction::Hide, MinimizeAction::Minimize, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.dump());
    EXPECT_EQ(close_action(c.cfg), c.close);
    EXPECT_EQ(minimize_action(c.cfg), c.minimize);
    EXPECT_EQ(autostart_wanted(c.cfg), c.autostart);
  }
}

TEST(WindowRules, FocusAccentFollowsRevealAndBackgroundMode) {
  struct Case {
    bool finished;
    json cfg;
    Accent accent;
  };
  const Case cases[] = {
      {false, {{"bgMode", "render"}}, Accent::Off},
      {false, {{"bgMode", "transparent"}}, Accent::Off},
      {true, {{"bgMode", "render"}}, Accent::BlurBehind},
      {true, json::object(), Accent::BlurBehind},
      {true, {{"bgMode", 3}}, Accent::BlurBehind},
      {true, {{"bgMode", "transparent"}}, Accent::Off},
      {true, {{"bgMode", "Transparent"}}, Accent::BlurBehind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.dump() + (c.finished ? " finished" : " revealing"));
    EXPECT_EQ(focus_accent(c.finished, c.cfg), c.accent);
  }
}

TEST(WindowRules, WebviewFollowsOnlyRealResizesOfMainAfterTheReveal) {
  struct Case {
    const char* label;
    bool finished;
    int w, h;
    std::optional<bool> minimized;
    bool follows;
  };
  const Case cases[] = {
      {"main", true, 1300, 800, false, true},
      {"main", false, 1300, 800, false, false},
      {"startup-backdrop", true, 1300, 800, false, false},
      {"main", true, 0, 0, false, false},
      {"main", true, 1300, 0, false, false},
      {"main", true, 1300, 800, true, false},
      {"main", true, 1300, 800, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(webview_follows_resize(c.label, c.finished, c.w, c.h, c.minimized), c.follows);
  }
}

TEST(WindowRules, ResizeGripNames) {
  EXPECT_EQ(resize_edge("n"), ResizeEdge::North);
  EXPECT_EQ(resize_edge("se"), ResizeEdge::SouthEast);
  EXPECT_EQ(resize_edge("sw"), ResizeEdge::SouthWest);
  EXPECT_EQ(resize_edge("w"), ResizeEdge::West);
  EXPECT_EQ(resize_edge("N"), std::nullopt);
  EXPECT_EQ(resize_edge(""), std::nullopt);
  EXPECT_EQ(resize_edge("nse"), std::nullopt);
}

TEST(WindowRules, SaturationAndRounding) {
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_i32(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_i32(2.5), 3);
  EXPECT_EQ(round_i32(-2.5), -3);
  EXPECT_EQ(round_i32(99.6), 100);
}

TEST(WindowRules, RoundRegionEdges) {
  struct Case {
    const char* name;
    double x, y, w, h, r, margin, scale;
    RoundRegion expected;
  };
  const Case cases[] = {
      // The logo square at scale 1.5 grows outward, one more pixel right and bottom.
      {"logo at 1.5", 578.5, 342, 104, 104, 31.2, 2, 1.5, {{864, 510, 1028, 673}, 100}},
      {"logo at 1", 578.5, 342, 104, 104, 31.2, 2, 1.0, {{576, 340, 686, 449}, 66}},
      // Without a margin the rectangle shrinks inward to whole pixels.
      {"inward", 0.5, 0.25, 10, 10, 4, 0, 1.0, {{1, 1, 10, 10}, 8}},
      // An edge a hair below a pixel boundary still counts as on it.
      {"boundary", 0, 0, 1260.9999999, 787.9999999, 0, 0, 1.0, {{0, 0, 1261, 788}, 0}},
      {"scaled full", 0, 0, 1261, 788, 12, 0, 2.0, {{0, 0, 2522, 1576}, 48}},
      {"nan", std::nan(""), 0, 10, 10, std::nan(""), 0, 1.0, {{0, 0, 0, 10}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_region(c.x, c.y, c.w, c.h, c.r, c.margin, c.scale), c.expected);
  }
}

TEST(WindowRules, LogoClipIsCentredInLogicalPixels) {
  const LogicalRound c = logo_clip(2522, 1576, 2.0);
  EXPECT_DOUBLE_EQ(c.x, 578.5);
  EXPECT_DOUBLE_EQ(c.y, 342.0);
  EXPECT_DOUBLE_EQ(c.width, 104.0);
  EXPECT_DOUBLE_EQ(c.radius, 31.2);
  EXPECT_DOUBLE_EQ(c.margin, 2.0);
}

// The window's own start-up logo lands where the page puts its picture: the page moves the
// picture's edges onto whole device pixels, halves going up.
TEST(WindowRules, OnDevicePixelMatchesThePagesLogoPlacement) {
  // clang-format off
  struct Case {
    double logical, scale, placed;
  } cases[] = {
      {578.5, 1.0, 579.0},   // the 1261-wide window at scale 1
      {578.5, 2.0, 578.5},   // already on a device pixel at scale 2
      {342.0, 1.0, 342.0},
      {578.3, 1.5, 578.0},   // 867.45 device pixels -> 867
      {578.4, 1.25, 578.4},  // 723 device pixels exactly
      {10.2, 0.0, 10.0},     // no usable scale counts as 1
  };
  // clang-format on
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(on_device_pixel(c.logical, c.scale), c.placed) << c.logical << " @" << c.scale;
}

std::int64_t area(const std::vector<PixelRect>& bands) {
  std::int64_t a = 0;
  for (const auto& b : bands) a += std::int64_t(b.width()) * b.height();
  return a;
}

TEST(WindowRules, RoundRectBandsCoverTheRectangleWithoutItsCorners) {
  // No rounding: one band, the whole rectangle.
  auto square = round_rect_bands({{10, 20, 110, 70}, 0});
  ASSERT_EQ(square.size(), 1u);
  EXPECT_EQ(square[0], (PixelRect{10, 20, 110, 70}));

  // A circle-like region: the corners are cut, the middle rows span the full width, the
  // bands never overlap and stay inside, and the area is close to the circle's.
  auto circle = round_rect_bands({{0, 0, 100, 100}, 100});
  ASSERT_FALSE(circle.empty());
  for (std::size_t i = 0; i < circle.size(); ++i) {
    EXPECT_GE(circle[i].left, 0);
    EXPECT_LE(circle[i].right, 100);
    EXPECT_GT(circle[i].width(), 0);
    if (i > 0) {
      EXPECT_EQ(circle[i].top, circle[i - 1].bottom);
    }
  }
  EXPECT_EQ(circle.front().top, 0);
  EXPECT_EQ(circle.back().bottom, 100);
  EXPECT_GT(circle.front().left, 30);
  const double pi_area = 3.14159265 * 50 * 50;
  EXPECT_NEAR(static_cast<double>(area(circle)), pi_area, pi_area * 0.03);

  // A diameter larger than the rectangle is limited to it; an empty rectangle has no band.
  EXPECT_EQ(area(round_rect_bands({{0, 0, 40, 10}, 1000})), area(round_rect_bands({{0, 0, 40, 10}, 10})));
  EXPECT_TRUE(round_rect_bands({{5, 5, 5, 50}, 4}).empty());
}

TEST(WindowRules, TooltipsHeldAfterAPressUntilWebKitNamesOneAwayFromIt) {
  // Each step: a press or the pointer at (x, y), or WebKit naming a tooltip ("offer") with
  // whether it may show.
  struct Step {
    char what;  // 'p' press, 'm' pointer moved, 'o' offer
    double x = 0, y = 0;
    bool shows = false;  // for an offer
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no press holds nothing", {{'o', 0, 0, true}, {'m', 50, 50}, {'o', 0, 0, true}}},
      {"named before the pointer moved: found before the press", {{'p', 100, 80}, {'o', 0, 0, false}}},
      {"a tremor is no move",
       {{'p', 100, 80}, {'m', 104, 76}, {'m', 96, 84}, {'o', 0, 0, false}, {'m', 100, 80}, {'o', 0, 0, false}}},
      {"moved away, the next one shows and ends the hold",
       {{'p', 100, 80}, {'m', 100, 85}, {'o', 0, 0, true}, {'m', 100, 80}, {'o', 0, 0, true}}},
      {"away once is enough, back at the press or not",
       {{'p', 100, 80}, {'m', 95, 80}, {'m', 100, 80}, {'o', 0, 0, true}}},
      {"a new press holds afresh from where it pressed",
       {{'p', 100, 80},
        {'m', 120, 80},
        {'p', 120, 80},
        {'m', 122, 82},
        {'o', 0, 0, false},
        {'m', 120, 90},
        {'o', 0, 0, true}}},
      {"a move before the press does not count", {{'m', 10, 10}, {'p', 100, 80}, {'o', 0, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TooltipHold hold;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.what == 'p') hold.press(s.x, s.y);
      if (s.what == 'm') hold.pointer_at(s.x, s.y);
      if (s.what == 'o') {
        EXPECT_EQ(hold.offer(), s.shows) << "step " << i;
        EXPECT_EQ(hold.held(), !s.shows) << "step " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qel::shell
