/*
 * Drives the window through the opening animation as calls on a WindowPort: show, then ready, then
 * one region call per frame, then finish. ready measures scale, outer rectangle and page size, and
 * each frame derives both the backdrop's place and main's clip from that stored measurement. Once
 * finish sets the shared finished flag, late frames and rescales succeed without changing
 * anything. Log lines gather in a queue that ready empties and finish hands to its caller.
 */
#include "shell/startup_reveal.hpp"

#include <cmath>
#include <string>

namespace qel::shell {

namespace {
// Size first, then position: a 1016 by 639 window at (120, 80) reads "1016x639@120,80".
std::string rect_text(const ScreenRect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "@" + std::to_string(r.x) + "," +
         std::to_string(r.y);
}
}  // namespace

std::atomic<bool>& startup_finished() {
  static std::atomic<bool> flag{false};
  return flag;
}

Status clip_main_to_logo(WindowPort& windows) {
  auto inner = windows.main_inner_size();
  auto scale = windows.main_scale();
  // Size and scale are needed together; if either is missing, main keeps the region it has.
  if (!inner || !scale) return fail(kNoStartupWindow);
  const LogicalRound logo = logo_clip(inner->width, inner->height, *scale);
  return windows.set_main_region(
      round_region(logo.x, logo.y, logo.width, logo.height, logo.radius, logo.margin, *scale));
}

StartupReveal::StartupReveal(WindowPort& windows, std::atomic<bool>& finished, std::function<std::int64_t()> elapsed_ms)
    : windows_(windows), finished_(finished), elapsed_ms_(std::move(elapsed_ms)) {}

Status StartupReveal::show() {
  if (!windows_.has_main()) return fail(kNoMainWindow);
  // Set before showing, so that the first visible picture already has the square frame.
  windows_.apply_frame_style(true);
  return windows_.show_main();
}

Status StartupReveal::ready(bool transparent) {
  if (!windows_.has_main()) return fail(kNoMainWindow);
  // Clears what an earlier run left, so that the next frame prepares the backdrop again and logs
  // as "first".
  finished_.store(false);
  backdrop_prepared_.store(false);
  middle_logged_.store(false);
  transparent_.store(transparent);
  {
    std::lock_guard lock(queue_mu_);
    queue_.clear();
  }
  system_round_corners_.store(false);
  // With transparency the frames return before they touch the backdrop, so none is created; one
  // that already exists is reused.
  if (!transparent && !windows_.has_backdrop()) {
    if (Status s = windows_.create_backdrop(); !s) return s;
  }
  return prepare();
}

Status StartupReveal::prepare() {
  windows_.apply_frame_style(true);
  windows_.set_main_accent(Accent::Off);
  // Measured while the logo clip still holds: if this fails, main stays clipped instead of showing
  // in full.
  if (Status s = measure(); !s) return s;
  if (!windows_.set_main_region(std::nullopt)) return fail(kLogoClipRelease);
  return {};
}

Status StartupReveal::measure() {
  auto viewport = windows_.main_viewport();
  if (!viewport) return viewport.take_error();
  auto outer = windows_.main_outer_rect();
  if (!outer) return outer.take_error();
  auto scale = windows_.main_scale();
  if (!scale) return scale.take_error();
  // The checks come before the store, so a failed measurement leaves the previous geometry in
  // place.
  if (viewport->width <= 0 || viewport->height <= 0) return fail(kBadViewport);
  {
    std::lock_guard lock(geometry_mu_);
    geometry_ = StartupGeometry{*scale, *outer, *viewport};
  }
  return {};
}

Status StartupReveal::rescaled() {
  if (finished_.load()) return {};
  bool measured = false;
  {
    std::lock_guard lock(geometry_mu_);
    measured = geometry_.has_value();
  }
  // A stored geometry means that ready has measured. The new values then take effect with the next
  // region call, as measuring applies no clip itself.
  return measured ? measure() : clip_main_to_logo(windows_);
}

Status StartupReveal::region(double x, double y, double width, double height, double radius) {
  // NaN compares false with everything and would slip through the range tests, hence the explicit
  // finite checks.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) ||
      !std::isfinite(radius) || x < 0 || y < 0 || width <= 0 || height <= 0 || radius < 0) {
    return fail(kBadRegionArgs);
  }
  if (transparent_.load()) return {};
  // After the reveal the backdrop is gone; a late frame is answered as the no-op it is.
  if (finished_.load()) return {};
  if (!windows_.has_main()) return fail(kNoMainWindow);
  if (!windows_.has_backdrop()) return fail(kNoBackdrop);
  return apply_region(x, y, width, height, radius);
}

Status StartupReveal::apply_region(double x, double y, double width, double height, double radius) {
  // A frame that arrives after the end of the reveal changes nothing.
  if (finished_.load()) return {};
  // Works on a copy, so that the whole frame uses one measurement and no window call runs under
  // the lock.
  std::optional<StartupGeometry> g;
  {
    std::lock_guard lock(geometry_mu_);
    g = geometry_;
  }
  if (!g) return fail(kViewportNotReady);
  const double s = g->scale;
  const std::int32_t vw = g->viewport.width, vh = g->viewport.height;
  const std::int32_t ww = g->window.width, wh = g->window.height;
  if (!std::isfinite(s) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) ||
      s <= 0 || vw <= 0 || vh <= 0 || ww < vw || wh < vh || x < 0 || y < 0 || width <= 0 || height <= 0 ||
      x * s >= vw || y * s >= vh) {
    return fail(kBadPhysicalRange);
  }
  PixelRect px;
  // Rounds inwards, so the backdrop does not stick out of the requested rectangle. At scale 1.5, x
  // = 101 and width = 200 give left = ceil(151.5) = 152 and right = floor(451.5) = 451, so w =
  // 299.
  px.left = std::min(saturate_i32(std::ceil(x * s)), vw - 1);
  px.top = std::min(saturate_i32(std::ceil(y * s)), vh - 1);
  px.right = std::min(saturate_i32(std::floor((x + width) * s)), vw);
  px.bottom = std::min(saturate_i32(std::floor((y + height) * s)), vh);
  const std::int32_t w = px.width(), h = px.height();
  if (w <= 0 || h <= 0) return fail(kPhysicalRangeTooSmall);

  // Adds main's own difference between outer and page size. With a 1016x639 window around a
  // 1000x600 page, w = 299 becomes 315; a frame that covers the page gives exactly main's outer
  // rectangle.
  const ScreenRect backdrop{g->window.x + px.left, g->window.y + px.top, w + (ww - vw), h + (wh - vh)};
  const bool first = !backdrop_prepared_.exchange(true);
  if (first) {
    auto prepared = windows_.prepare_backdrop();
    if (!prepared) return prepared.take_error();
    system_round_corners_.store(*prepared);
    if (*prepared && !windows_.set_backdrop_region(std::nullopt)) {
      return fail(kBackdropSystemCorners);
    }
  }
  // Where the system does not round the corners, each frame cuts them anew, in the backdrop's own
  // coordinates from (0, 0). The corner value is the diameter: radius 12 at scale 1.5 gives 36.
  if (!system_round_corners_.load()) {
    const RoundRegion own{PixelRect{0, 0, backdrop.width, backdrop.height}, round_i32(2 * radius * s)};
    if (!windows_.set_backdrop_region(own)) return fail(kBackdropRegionApply);
  }
  // The backdrop moves before main's clip changes, so a growing clip finds it already in place; if
  // placing fails, main keeps its previous clip.
  if (Status st = windows_.place_backdrop(backdrop); !st) return st;
  if (Status st = windows_.set_main_region(round_region(x, y, width, height, radius, 0, s)); !st) {
    return st;
  }

  bool log = first;
  // Logs at most two frames per run: the first, and the first wider than half the page. For a page
  // 1000 wide, w = 500 stays silent and 501 logs. A first frame that is already this wide uses up
  // the "middle" entry too.
  if (w > vw / 2) {
    const bool was_logged = middle_logged_.exchange(true);
    log = first || !was_logged;
  }
  if (!log) return {};
  const char* label = first ? "first" : "middle";
  auto host = windows_.main_host_rect();
  if (!host) return host.take_error();
  auto main_rect = windows_.main_outer_rect();
  if (!main_rect) return main_rect.take_error();
  // Frames are placed relative to the stored rectangle, so main must still stand exactly where it
  // was measured.
  if (!(*main_rect == g->window)) return fail(kMainMoved);
  const bool present = windows_.main_frame_styles_present() || windows_.backdrop_frame_styles_present();
  queue(std::string("native: startup edges ") + label + " present=" + (present ? "true" : "false") + " +" +
        std::to_string(elapsed_ms_()) + "ms");
  queue(std::string("native: fixed-content ") + label + " main=" + rect_text(*main_rect) + " child=" +
        rect_text(*host) + " backdrop=" + rect_text(backdrop) + " +" + std::to_string(elapsed_ms_()) + "ms");
  return {};
}

Result<std::vector<std::string>> StartupReveal::finish(bool transparent) {
  if (!windows_.has_main()) return fail(kNoMainWindow);
  // Set ahead of the clean-up, so that a later frame cannot bring back the clip or the backdrop;
  // it stays set even if a step below fails.
  finished_.store(true);
  if (Status s = settle(transparent); !s) return s.take_error();
  if (!windows_.set_webview_follows_window(false)) return fail(kNoMainWebview);
  if (Status s = windows_.set_main_min_size(kMinWidth, kMinHeight); !s) return s.take_error();
  if (Status s = windows_.set_main_resizable(true); !s) return s.take_error();
  windows_.apply_frame_style(false);
  if (windows_.has_backdrop()) {
    if (Status s = windows_.destroy_backdrop(); !s) return s.take_error();
  }
  // The window was shown without the focus so the logo would not steal it; now that the
  // whole window stands, keyboard input goes to it. A window hidden meanwhile stays hidden.
  if (windows_.main_visible()) windows_.focus_main();
  std::vector<std::string> lines;
  {
    // Reached only when every step succeeded; after a failure the lines stay queued for another
    // call. The swap empties the queue, so no line is handed out twice.
    std::lock_guard lock(queue_mu_);
    lines.swap(queue_);
  }
  return lines;
}

Status StartupReveal::settle(bool transparent) {
  windows_.set_main_accent(transparent ? Accent::Off : Accent::BlurBehind);
  if (windows_.has_backdrop()) {
    if (Status s = windows_.hide_backdrop(); !s) return s;
  }
  backdrop_prepared_.store(true);
  auto host = windows_.main_host_rect();
  if (!host) return host.take_error();
  auto main_rect = windows_.main_outer_rect();
  if (!main_rect) return main_rect.take_error();
  queue("native: fixed-content final main=" + rect_text(*main_rect) + " child=" + rect_text(*host) + " +" +
        std::to_string(elapsed_ms_()) + "ms");
  // The clip goes last, when the backdrop is already hidden; an earlier failure leaves main
  // clipped.
  if (!windows_.set_main_region(std::nullopt)) return fail(kClipRelease);
  return {};
}

void StartupReveal::queue(std::string line) {
  std::lock_guard lock(queue_mu_);
  queue_.push_back(std::move(line));
}

std::optional<StartupGeometry> StartupReveal::geometry() const {
  std::lock_guard lock(geometry_mu_);
  return geometry_;
}

// Answers a copy and leaves the queue as it is, unlike finish.
std::vector<std::string> StartupReveal::queued_lines() const {
  std::lock_guard lock(queue_mu_);
  return queue_;
}

}  // namespace qel::shell
