/*
 * Turns the choice between the square and the normal form into DWM attributes, style bits and an
 * accent block, and hands them to Windows. The square path strips the frame styles before it sets
 * the attributes; the round path reports whether the corner preference was accepted. Page messages
 * and grip names are matched exactly to actions and hit codes, and begin_system_drag passes such a
 * code to the system's own drag. No state is kept between calls.
 */
#include "shell/win32/window_frame.hpp"

#include <dwmapi.h>

namespace qel::shell::win32 {

namespace {

constexpr DWORD kBorderColor = 34, kNcRenderingPolicy = 2, kCornerPreference = 33;
constexpr DWORD kNoBorderColor = 0xFFFFFFFE;

// No redraw, activation, owner or z-order change, no move or size: only the frame is
// recomputed.
constexpr UINT kFrameChangedFlags = 0x23F;

}  // namespace

// For both the rendering policy and the corner preference, 1 means off and 2 means on, so one test
// picks the value for each. The border colour does not depend on the form.
std::array<DwmValue, 3> frame_style_values(bool square) {
  return {DwmValue{kBorderColor, kNoBorderColor}, DwmValue{kNcRenderingPolicy, square ? 1u : 2u},
          DwmValue{kCornerPreference, square ? 1u : 2u}};
}

WindowStyles without_frame_styles(WindowStyles s) {
  return {s.style & ~kFrameStyleMask, s.ex_style & ~kFrameExStyleMask};
}

bool has_frame_styles(WindowStyles s) { return (s.style & kFrameStyleMask) || (s.ex_style & kFrameExStyleMask); }

AccentPolicy accent_policy(bool blur) { return AccentPolicy{blur ? 3u : 0u, 0, 0, 0}; }

void apply_window_frame_style(HWND window, bool square) {
  if (!window) return;
  if (square) (void)strip_window_frame_styles(window);
  for (const DwmValue& v : frame_style_values(square))
    DwmSetWindowAttribute(window, v.attribute, &v.value, sizeof(v.value));
}

bool apply_round_frame(HWND window, DwmSetAttribute set) {
  bool corners = false;
  for (const DwmValue& v : frame_style_values(false)) {
    // A refusal does not end the loop: Windows 10 rejects the corner preference, but the rendering
    // policy can still be set.
    const bool taken = SUCCEEDED(set(window, v.attribute, &v.value, sizeof(v.value)));
    if (v.attribute == kCornerPreference) corners = taken;
  }
  return corners;
}

bool apply_round_frame(HWND window) { return apply_round_frame(window, DwmSetWindowAttribute); }

bool strip_window_frame_styles(HWND window) {
  WindowStyles now{static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_STYLE)),
                   static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_EXSTYLE))};
  const WindowStyles want = without_frame_styles(now);
  if (want == now) return true;
  // Windows caches frame data, so the new style bits take full effect only with the frame-changed
  // SetWindowPos below.
  SetWindowLongPtrW(window, GWL_STYLE, want.style);
  SetWindowLongPtrW(window, GWL_EXSTYLE, want.ex_style);
  return SetWindowPos(window, nullptr, 0, 0, 0, 0, kFrameChangedFlags) != FALSE;
}

SetCompositionAttribute find_composition_function() {
  HMODULE user32 = LoadLibraryA("user32.dll");
  if (!user32) return nullptr;
  return reinterpret_cast<SetCompositionAttribute>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetWindowCompositionAttribute")));
}

void set_window_accent(HWND window, bool blur, SetCompositionAttribute set) {
  if (!set || !window) return;
  AccentPolicy accent = accent_policy(blur);
  CompositionData data{kAccentPolicyAttribute, &accent, sizeof(accent)};
  set(window, &data);
}

void clear_window_accent(HWND window) { set_window_accent(window, false, find_composition_function()); }
void enable_window_blur_accent(HWND window) { set_window_accent(window, true, find_composition_function()); }

std::optional<TitleBarAction> title_bar_action(std::string_view message) {
  if (message == "move") return TitleBarAction::Move;
  if (message == "maximize") return TitleBarAction::ToggleMaximize;
  return std::nullopt;
}

std::optional<UINT> grip_hit_code(std::string_view grip) {
  struct Grip {
    std::string_view name;
    UINT code;
  };
  static constexpr Grip kGrips[] = {{"n", HTTOP},       {"s", HTBOTTOM},   {"e", HTRIGHT},        {"w", HTLEFT},
                                    {"ne", HTTOPRIGHT}, {"nw", HTTOPLEFT}, {"se", HTBOTTOMRIGHT}, {"sw", HTBOTTOMLEFT}};
  for (const Grip& g : kGrips)
    if (g.name == grip) return g.code;
  return std::nullopt;
}

bool begin_system_drag(HWND window, UINT hit_code) {
  // GetAsyncKeyState reads physical buttons, so with swapped buttons the primary one is the right.
  // The high bit means down now.
  if (!window || (GetAsyncKeyState(GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) & 0x8000) == 0)
    return false;
  POINT at{};
  GetCursorPos(&at);
  // A capture held by this thread would keep the mouse from the system's drag loop. The press is
  // posted, so this returns before the drag runs.
  ReleaseCapture();
  PostMessageW(window, WM_NCLBUTTONDOWN, hit_code, MAKELPARAM(at.x, at.y));
  return true;
}

}  // namespace qel::shell::win32
