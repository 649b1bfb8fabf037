/*
 * Decides how the window behaves and computes its geometry without calling the window system.
 * Settings are read from the JSON config, where a missing key or a wrong type gives the default
 * answer instead of an error. Geometry goes from logical units through a scale to saturated
 * physical pixels, and a rounded region can then be cut into plain rectangles. Only TooltipHold
 * keeps state between calls: a press arms it, pointer movement loosens it, and an offer ends it.
 */
#include "shell/window_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::shell {

namespace {
// Only a JSON boolean true counts; the number 1 or the string "true" reads as false.
bool is_true(const nlohmann::json& cfg, const char* key) {
  if (!cfg.is_object()) return false;
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

CloseAction close_action(const nlohmann::json& cfg) {
  return is_true(cfg, "closeToQuit") ? CloseAction::Quit : CloseAction::Hide;
}

MinimizeAction minimize_action(const nlohmann::json& cfg) {
  return is_true(cfg, "minimizeToTray") ? MinimizeAction::HideToTray : MinimizeAction::Minimize;
}

bool is_transparent_mode(const nlohmann::json& cfg) {
  if (!cfg.is_object()) return false;
  auto it = cfg.find("bgMode");
  return it != cfg.end() && it->is_string() && it->get<std::string>() == "transparent";
}

bool autostart_wanted(const nlohmann::json& cfg) { return is_true(cfg, "autostart"); }

Accent focus_accent(bool startup_finished, const nlohmann::json& cfg) {
  return startup_finished && !is_transparent_mode(cfg) ? Accent::BlurBehind : Accent::Off;
}

bool webview_follows_resize(std::string_view label, bool startup_finished, int width, int height,
                            std::optional<bool> minimized) {
  if (label != "main" || !startup_finished || width == 0 || height == 0) return false;
  // An unknown minimised state counts as a refusal, just like a minimised window.
  return minimized.has_value() && !*minimized;
}

std::optional<ResizeEdge> resize_edge(std::string_view dir) {
  if (dir == "n") return ResizeEdge::North;
  if (dir == "s") return ResizeEdge::South;
  if (dir == "e") return ResizeEdge::East;
  if (dir == "w") return ResizeEdge::West;
  if (dir == "ne") return ResizeEdge::NorthEast;
  if (dir == "nw") return ResizeEdge::NorthWest;
  if (dir == "se") return ResizeEdge::SouthEast;
  if (dir == "sw") return ResizeEdge::SouthWest;
  return std::nullopt;
}

// Casting an out-of-range double to an integer is undefined, so the limits are tested first and
// NaN becomes 0. The cast drops the fraction, so callers round beforehand.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (v <= lo) return std::numeric_limits<std::int32_t>::min();
  if (v >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::int32_t round_i32(double v) { return saturate_i32(std::round(v)); }

RoundRegion round_region(double x, double y, double width, double height, double radius, double margin, double scale) {
  RoundRegion r;
  const double s = scale;
  // With a margin the edges round outward, plus one pixel at right and bottom: x 10, width 100,
  // margin 2, scale 1.5 gives left 12 and right 169. Without one they round inward, so the region
  // stays inside the shape.
  if (margin > 0) {
    r.rect.left = saturate_i32(std::floor((x - margin) * s));
    r.rect.top = saturate_i32(std::floor((y - margin) * s));
    r.rect.right = saturate_i32(std::ceil((x + width + margin) * s) + 1);
    r.rect.bottom = saturate_i32(std::ceil((y + height + margin) * s) + 1);
  } else {
    r.rect.left = saturate_i32(std::ceil(x * s));
    r.rect.top = saturate_i32(std::ceil(y * s));
    // The small addend keeps a product such as 137.9999999 from losing a whole pixel to floor.
    r.rect.right = saturate_i32(std::floor((x + width) * s + 0.000001));
    r.rect.bottom = saturate_i32(std::floor((y + height) * s + 0.000001));
  }
  r.diameter = round_i32((radius + margin) * s * 2);
  return r;
}

LogicalRound logo_clip(int inner_width_phys, int inner_height_phys, double scale) {
  LogicalRound c;
  c.x = (inner_width_phys / scale - kLogoSize) * 0.5;
  c.y = (inner_height_phys / scale - kLogoSize) * 0.5;
  c.width = kLogoSize;
  c.height = kLogoSize;
  c.radius = kLogoRadius;
  c.margin = kLogoMargin;
  return c;
}

// Snaps to the nearest physical pixel and converts back: 10.3 at scale 1.5 is 15.45, snaps to 15
// and returns 10.
double on_device_pixel(double logical, double scale) {
  if (!(scale > 0)) scale = 1;
  return std::floor(logical * scale + 0.5) / scale;
}

// Equal neighbouring rows merge into one band. A 10 by 10 region with diameter 4 has inset 1 in
// rows 0, 1, 8 and 9, so it yields three bands.
std::vector<PixelRect> round_rect_bands(const RoundRegion& region) {
  std::vector<PixelRect> bands;
  const PixelRect& r = region.rect;
  const std::int64_t w = r.width(), h = r.height();
  if (w <= 0 || h <= 0) return bands;
  // The corner ellipse cannot be larger than the rectangle itself.
  const double d = std::clamp<double>(region.diameter, 0.0, static_cast<double>(std::min(w, h)));
  const double rad = d / 2.0;
  auto inset_at = [&](std::int64_t row) -> std::int32_t {
    if (rad <= 0) return 0;
    // Distance of the row's centre from the nearest ellipse centre line, if within a corner.
    const double cy = row + 0.5;
    double dy = 0;
    if (cy < rad) dy = rad - cy;
    else if (cy > h - rad) dy = cy - (h - rad);
    else return 0;
    const double dx = std::sqrt(std::max(0.0, rad * rad - dy * dy));
    // Subtracting 1e-9 stops rounding error from pushing a whole inset up to the next pixel.
    return static_cast<std::int32_t>(std::ceil(rad - dx - 1e-9));
  };
  for (std::int64_t row = 0; row < h; ++row) {
    const std::int32_t inset = inset_at(row);
    const std::int32_t y = static_cast<std::int32_t>(r.top + row);
    PixelRect band{r.left + inset, y, r.right - inset, y + 1};
    if (band.right <= band.left) continue;
    if (!bands.empty() && bands.back().bottom == y && bands.back().left == band.left &&
        bands.back().right == band.right) {
      bands.back().bottom = y + 1;
    } else {
      bands.push_back(band);
    }
  }
  return bands;
}

void TooltipHold::press(double x, double y) {
  held_ = true;
  away_ = false;
  x_ = x;
  y_ = y;
}

void TooltipHold::pointer_at(double x, double y) {
  // Slack applies per axis, and away_ stays set even if the pointer comes back.
  if (held_ && (std::abs(x - x_) > kSlack || std::abs(y - y_) > kSlack)) away_ = true;
}

// Refuses while the pointer has stayed near the press; the first accepted offer clears the hold,
// so later ones pass until another press.
bool TooltipHold::offer() {
  if (held_ && !away_) return false;
  held_ = false;
  return true;
}

}  // namespace qel::shell
