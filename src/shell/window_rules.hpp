#pragma once
// Decisions and geometry of the main window, kept free of any toolkit so they can be
// checked with tables of cases. The GTK layer only carries out what these return.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::shell {

inline constexpr int kMainWidth = 1261;
inline constexpr int kMainHeight = 788;
inline constexpr int kMinWidth = 900;
inline constexpr int kMinHeight = 600;
inline constexpr double kLogoSize = 104.0;
inline constexpr double kLogoRadius = 31.2;
inline constexpr double kLogoMargin = 2.0;

enum class CloseAction { Hide, Quit };
enum class MinimizeAction { HideToTray, Minimize };
enum class Accent { Off, BlurBehind };
enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// Only the JSON value true counts; a text "true" or a missing key does not.
CloseAction close_action(const nlohmann::json& cfg);
MinimizeAction minimize_action(const nlohmann::json& cfg);
bool is_transparent_mode(const nlohmann::json& cfg);
bool autostart_wanted(const nlohmann::json& cfg);

// Accent a focus gain asks for: none during the reveal or in the transparent mode.
Accent focus_accent(bool startup_finished, const nlohmann::json& cfg);

// Whether a resize of `label` to w x h (physical) should size the webview to match.
bool webview_follows_resize(std::string_view label, bool startup_finished, int width, int height,
                            std::optional<bool> minimized);

std::optional<ResizeEdge> resize_edge(std::string_view dir);

// Floating point to 32-bit with saturation; not-a-number becomes 0.
std::int32_t saturate_i32(double v);
// Round halves away from zero, then saturate.
std::int32_t round_i32(double v);

// A rectangle of whole pixels; right and bottom are exclusive.
struct PixelRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const PixelRect&) const = default;
};

// A rounded rectangle in physical pixels with its corner ellipse diameter.
struct RoundRegion {
  PixelRect rect;
  std::int32_t diameter = 0;
  bool operator==(const RoundRegion&) const = default;
};

// A rounded rectangle given in logical pixels turned into physical pixels relative to the
// client area. margin > 0 grows outward (plus one pixel right and bottom); otherwise the
// rectangle shrinks inward to whole pixels.
RoundRegion round_region(double x, double y, double width, double height, double radius, double margin, double scale);

// The logo-square clip that setup gives the hidden main window.
struct LogicalRound {
  double x = 0, y = 0, width = 0, height = 0, radius = 0, margin = 0;
};
LogicalRound logo_clip(int inner_width_phys, int inner_height_phys, double scale);

// A logical coordinate moved onto the nearest whole device pixel, as the pages place their
// start-up logo (halves go up).
double on_device_pixel(double logical, double scale);

// The rounded rectangle as a list of row bands, for toolkits whose regions are made of
// rectangles only. Bands are disjoint and cover the rectangle minus its corner arcs.
std::vector<PixelRect> round_rect_bands(const RoundRegion& region);

// The page view's tooltips after a press of a button or a key, which may open a menu or a
// dialog under the pointer. WebKit keeps the tooltip of what it last found under the pointer
// and looks again only when it hears of the pointer's next move, which on a busy machine it
// does late: until then its tooltip belongs to the page as it was before the press, and would
// show over what the press opened. So the tooltips are held from the press until WebKit names
// one after the pointer has gone from where it pressed; a tooltip named before that was found
// before the press, and a hand's tremor at the press is no move.
class TooltipHold {
 public:
  // A button or key pressed with the pointer at (x, y): the tooltips are held.
  void press(double x, double y);
  // The pointer is at (x, y).
  void pointer_at(double x, double y);
  // WebKit names a tooltip for what is under the pointer: whether it may show. The first one
  // that may ends the hold.
  bool offer();
  bool held() const { return held_; }

  // Small enough that a deliberate move counts, large enough that a hand's tremor does not.
  static constexpr double kSlack = 4;

 private:
  bool held_ = false;
  bool away_ = false;  // the pointer has left the press since it pressed
  double x_ = 0, y_ = 0;
};

}  // namespace qel::shell
