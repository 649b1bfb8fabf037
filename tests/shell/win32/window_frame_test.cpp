/*
 * Checks the window frame code in two ways: pure functions are compared against fixed values, and
 * real windows of the predefined STATIC class are created, changed and read back. Where the result
 * would depend on the system, a recording function is passed in place of the system's own, so the
 * test sees what was sent and can choose what is refused. Those recorders keep their state in
 * static members, so a test clears the list before its first recorded call.
 */
#include "shell/win32/window_frame.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qel::shell::win32 {
namespace {

// Entries are compared by index, so their order counts too: 34, 2, 33. The first is the same in
// both forms; the other two go from 1 to 2 when the flag is false.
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
  // WS_VISIBLE and WS_EX_TOPMOST have nothing to do with the frame; they are here to show that
  // stripping leaves other bits alone.
  const WindowStyles framed{WS_OVERLAPPEDWINDOW | WS_VISIBLE, WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE |
                                                                  WS_EX_DLGMODALFRAME | WS_EX_STATICEDGE |
                                                                  WS_EX_TOPMOST};
  EXPECT_TRUE(has_frame_styles(framed));
  const WindowStyles bare = without_frame_styles(framed);
  // WS_OVERLAPPEDWINDOW also holds the system menu and the minimize and maximize boxes. Only the
  // caption and sizing border bits may go, so those others must still be set.
  EXPECT_EQ(bare.style, static_cast<std::uint32_t>((WS_OVERLAPPEDWINDOW | WS_VISIBLE) & ~(WS_CAPTION | WS_THICKFRAME)));
  EXPECT_EQ(bare.ex_style, static_cast<std::uint32_t>(WS_EX_TOPMOST));
  EXPECT_FALSE(has_frame_styles(bare));
  EXPECT_EQ(without_frame_styles(bare), bare);
}

TEST(WindowFrame, StrippingAWindowLeavesNoFrameStyle) {
  HWND w = CreateWindowExW(WS_EX_CLIENTEDGE, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  // A fatal check, because everything after it needs a real handle.
  ASSERT_TRUE(w);
  ASSERT_TRUE(strip_window_frame_styles(w));
  // Read back from the window itself, so the check covers what was stored and not just the
  // returned success.
  EXPECT_FALSE(has_frame_styles({static_cast<std::uint32_t>(GetWindowLongPtrW(w, GWL_STYLE)),
                                 static_cast<std::uint32_t>(GetWindowLongPtrW(w, GWL_EXSTYLE))}));
  // The composition calls are conveniences: without a compositor they change nothing and never fail.
  apply_window_frame_style(w, true);
  enable_window_blur_accent(w);
  clear_window_accent(w);
  DestroyWindow(w);
}

// What the composition function receives, for each switch.
struct SeenAccent {
  // Static because the callback is a plain function pointer with no context argument through which
  // an object could be reached.
  static inline std::vector<std::pair<DWORD, AccentPolicy>> calls;
  static inline SIZE_T size = 0;
  static BOOL WINAPI record(HWND, CompositionData* data) {
    size = data->size;
    // Copied by value, so the policy can still be examined after the caller's own data is gone.
    calls.emplace_back(data->attribute, *static_cast<AccentPolicy*>(data->data));
    return TRUE;
  }
};

TEST(WindowFrame, AccentSwitchesAndItsFallback) {
  HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
  ASSERT_TRUE(w);
  SeenAccent::calls.clear();
  set_window_accent(w, true, SeenAccent::record);
  set_window_accent(w, false, SeenAccent::record);
  ASSERT_EQ(SeenAccent::calls.size(), 2u);
  EXPECT_EQ(SeenAccent::size, 16u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [attribute, accent] = SeenAccent::calls[i];
    EXPECT_EQ(attribute, 19u);
    EXPECT_EQ(accent.state, i == 0 ? 3u : 0u) << "blur-behind, then off";
    // The OR of the three fields is zero only if each of them is zero.
    EXPECT_EQ(accent.flags | accent.gradient | accent.animation, 0u);
  }
  // A system without the function, or no window: nothing happens and nothing fails.
  set_window_accent(w, true, nullptr);
  set_window_accent(nullptr, true, SeenAccent::record);
  EXPECT_EQ(SeenAccent::calls.size(), 2u);
  DestroyWindow(w);
}

// The DWM calls a backdrop's round frame makes, and which of them may fail.
struct SeenDwm {
  static inline std::vector<DwmValue> calls;
  static inline DWORD refused = 0;
  static HRESULT WINAPI record(HWND, DWORD attribute, LPCVOID value, DWORD size) {
    // A value that is not four bytes wide is not read; 0xDEAD is stored instead, which matches no
    // expected entry and fails the comparison.
    calls.push_back({attribute, size == 4 ? *static_cast<const DWORD*>(value) : 0xDEAD});
    return attribute == refused ? E_INVALIDARG : S_OK;
  }
};

TEST(WindowFrame, TheSystemRoundsTheCornersOnlyWhereItTakesTheCornerPreference) {
  struct Case {
    DWORD refused;
    bool system_corners;
  };
  // Refusing 0 refuses nothing, since no attribute sent has that number. Of the other three, only
  // a refused 33 turns the result to false.
  for (const Case& c : {Case{0, true}, Case{33, false}, Case{34, true}, Case{2, true}}) {
    SeenDwm::calls.clear();
    SeenDwm::refused = c.refused;
    // The recorder ignores its window argument, so null will do here.
    EXPECT_EQ(apply_round_frame(nullptr, SeenDwm::record), c.system_corners) << c.refused;
    EXPECT_EQ(SeenDwm::calls, (std::vector<DwmValue>{{34, 0xFFFFFFFE}, {2, 2}, {33, 2}}))
        << "every value is set whatever fails";
  }
}

TEST(WindowFrame, TheSquareFormStripsTheFrameAndAFramelessWindowIsLeftAlone) {
  HWND w = CreateWindowExW(WS_EX_CLIENTEDGE, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(w);
  auto styles = [&] {
    return WindowStyles{static_cast<std::uint32_t>(GetWindowLongPtrW(w, GWL_STYLE)),
                        static_cast<std::uint32_t>(GetWindowLongPtrW(w, GWL_EXSTYLE))};
  };
  // The normal form has to be tried first: once the square form has stripped the window, there
  // would be no styles left to keep.
  apply_window_frame_style(w, false);
  EXPECT_TRUE(has_frame_styles(styles())) << "the normal form keeps the styles";
  apply_window_frame_style(w, true);
  EXPECT_FALSE(has_frame_styles(styles()));
  const WindowStyles stripped = styles();
  EXPECT_TRUE(strip_window_frame_styles(w)) << "nothing to strip is a success";
  EXPECT_EQ(styles(), stripped);
  DestroyWindow(w);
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
  for (const Grip& g :
       {Grip{"n", HTTOP}, Grip{"s", HTBOTTOM}, Grip{"e", HTRIGHT}, Grip{"w", HTLEFT}, Grip{"ne", HTTOPRIGHT},
        Grip{"nw", HTTOPLEFT}, Grip{"se", HTBOTTOMRIGHT}, Grip{"sw", HTBOTTOMLEFT}}) {
    // An unknown name gives an empty optional, which equals no code, so a missing grip fails here
    // without being dereferenced.
    EXPECT_EQ(grip_hit_code(g.name), g.code) << g.name;
  }
  EXPECT_EQ(grip_hit_code("N"), std::nullopt);
  EXPECT_EQ(grip_hit_code("center"), std::nullopt);
}

}  // namespace
}  // namespace qel::shell::win32
