#include "shell/win32/window_frame.hpp"

#include <gtest/gtest.h>

namespace qel::shell::win32 {
namespace {

TEST(WindowFrame, SquareAndNormalFrameValues) {
  const auto square = frame_style_values(true);
  EXPECT_EQ(square[0], (DwmValue{34, 0xFFFFFFFE}));
  EXPECT_EQ(square[1], (DwmValue{2, 1}));
  EXPECT_EQ(square[2], (DwmValue{33, 1}));
  const auto normal = frame_style_values(false);
  EXPECT_EQ(normal[0], (DwmValue{34, 0xFFFFFFFE}));
  EXPECT_EQ(normal[1], (DwmValue{2, 2}));
  EXPECT_EQ(normal[2], (DwmValue{33, 2}));
}

TEST(WindowFrame, StrippingRemovesOnlyTheFrameStyles) {
  const WindowStyles framed{WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                            WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE | WS_EX_DLGMODALFRAME | WS_EX_STATICEDGE | WS_EX_TOPMOST};
  EXPECT_TRUE(has_frame_styles(framed));
  const WindowStyles bare = without_frame_styles(framed);
  EXPECT_EQ(bare.style, static_cast<std::uint32_t>((WS_OVERLAPPEDWINDOW | WS_VISIBLE) & ~(WS_CAPTION | WS_THICKFRAME)));
  EXPECT_EQ(bare.ex_style, static_cast<std::uint32_t>(WS_EX_TOPMOST));
  EXPECT_FALSE(has_frame_styles(bare));
  EXPECT_EQ(without_frame_styles(bare), bare);
}

TEST(WindowFrame, StrippingAWindowLeavesNoFrameStyle) {
  HWND w = CreateWindowExW(WS_EX_CLIENTEDGE, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(w);
  ASSERT_TRUE(strip_window_frame_styles(w));
  EXPECT_FALSE(has_frame_styles({static_cast<std::uint32_t>(GetWindowLongPtrW(w, GWL_STYLE)),
                                 static_cast<std::uint32_t>(GetWindowLongPtrW(w, GWL_EXSTYLE))}));
  // The composition calls are conveniences: without a compositor they change nothing and never fail.
  apply_window_frame_style(w, true);
  enable_window_blur_accent(w);
  clear_window_accent(w);
  DestroyWindow(w);
}

TEST(WindowFrame, AccentStates) {
  EXPECT_EQ(accent_policy(true).state, 3u);
  EXPECT_EQ(accent_policy(false).state, 0u);
  EXPECT_EQ(accent_policy(true).flags | accent_policy(true).gradient | accent_policy(true).animation, 0u);
}

TEST(WindowFrame, TitleBarPressesAndGrips) {
  EXPECT_EQ(title_bar_action("move"), TitleBarAction::Move);
  EXPECT_EQ(title_bar_action("maximize"), TitleBarAction::ToggleMaximize);
  EXPECT_EQ(title_bar_action("close"), std::nullopt);
  EXPECT_EQ(title_bar_action(""), std::nullopt);
  struct Grip {
    const char* name;
    UINT code;
  };
  for (const Grip& g : {Grip{"n", HTTOP}, Grip{"s", HTBOTTOM}, Grip{"e", HTRIGHT}, Grip{"w", HTLEFT},
                        Grip{"ne", HTTOPRIGHT}, Grip{"nw", HTTOPLEFT}, Grip{"se", HTBOTTOMRIGHT},
                        Grip{"sw", HTBOTTOMLEFT}}) {
    EXPECT_EQ(grip_hit_code(g.name), g.code) << g.name;
  }
  EXPECT_EQ(grip_hit_code("N"), std::nullopt);
  EXPECT_EQ(grip_hit_code("center"), std::nullopt);
}

}  // namespace
}  // namespace qel::shell::win32
