#pragma once
// Shaping the frameless main window: the square or normal frame style (DWM attributes), the
// removal of the system frame styles, the accent (blur-behind) switch, and the window's own
// native requests (move and resize drags, maximise toggle) made for the pages. The values
// are pure functions; the apply functions ignore what the system refuses.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <windows.h>

namespace qel::shell::win32 {

struct DwmValue {
  DWORD attribute;
  DWORD value;
  bool operator==(const DwmValue&) const = default;
};
// Border colour "none", non-client rendering and corner preference for the square
// (start-up) or the normal form.
std::array<DwmValue, 3> frame_style_values(bool square);

struct WindowStyles {
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  bool operator==(const WindowStyles&) const = default;
};
inline constexpr std::uint32_t kFrameStyleMask = 0x00C40000;    // WS_CAPTION | WS_THICKFRAME
inline constexpr std::uint32_t kFrameExStyleMask = 0x00020301;  // dialog, window, client, static edges
WindowStyles without_frame_styles(WindowStyles s);
bool has_frame_styles(WindowStyles s);

// The accent data block of SetWindowCompositionAttribute: state 0 off, 3 blur-behind.
struct AccentPolicy {
  std::uint32_t state = 0, flags = 0, gradient = 0, animation = 0;
};
static_assert(sizeof(AccentPolicy) == 16);
AccentPolicy accent_policy(bool blur);
inline constexpr DWORD kAccentPolicyAttribute = 19;

// The square form first strips the system frame styles; every failure is ignored.
void apply_window_frame_style(HWND window, bool square);
// The normal form's values (no border colour, non-client rendering on, rounded corners) set
// through `set`, each failure ignored; true when the corner preference was taken, so that the
// system rounds the corners itself (Windows 11). Elsewhere the caller clips its own corners.
using DwmSetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
bool apply_round_frame(HWND window, DwmSetAttribute set);
bool apply_round_frame(HWND window);
// A window that already lacks the frame styles is not touched. False when the frame could
// not be recomputed (the reason is the thread's last error).
bool strip_window_frame_styles(HWND window);

// SetWindowCompositionAttribute's data block and the function itself, an undocumented export
// of user32 that older or foreign systems lack.
struct CompositionData {
  DWORD attribute;
  void* data;
  SIZE_T size;
};
using SetCompositionAttribute = BOOL(WINAPI*)(HWND, CompositionData*);
// Looked up in user32 at every call, never cached; null when the system has none.
SetCompositionAttribute find_composition_function();
// Blur-behind or off through `set`; without the function nothing happens.
void set_window_accent(HWND window, bool blur, SetCompositionAttribute set);
void clear_window_accent(HWND window);
void enable_window_blur_accent(HWND window);

// What a title-bar press posted by the pages asks: a move drag, or the maximise toggle on
// the second press of a double click. Anything else: nothing.
enum class TitleBarAction { Move, ToggleMaximize };
std::optional<TitleBarAction> title_bar_action(std::string_view message);

// The non-client hit code of a resize grip, by the grip's name ("n", "s", "e", "w", "ne",
// "nw", "se", "sw"); the system runs the drag when the press is handed to it with this code.
std::optional<UINT> grip_hit_code(std::string_view grip);
// Starts the system's move (HTCAPTION) or resize drag while the primary button is held;
// false when it is not.
bool begin_system_drag(HWND window, UINT hit_code);

}  // namespace qel::shell::win32
