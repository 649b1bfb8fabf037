#pragma once
// The native side of the pages' opening animation: the main window starts clipped to the
// logo square, the pages grow a rounded rectangle to the full window frame by frame, and a
// page-less backdrop window follows the rectangle right behind main. Each method is one
// page command's work and runs on the main thread; the command handlers do the config
// reads and the thread hops around it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "shell/shell_port.hpp"

namespace qel::shell {

inline constexpr const char* kNoMainWindow = "主窗口不存在";
inline constexpr const char* kNoStartupWindow = "同名启动窗口获取失败";
inline constexpr const char* kBadRegionArgs = "启动区域参数无效";
inline constexpr const char* kNoBackdrop = "启动背景窗不存在";
inline constexpr const char* kNoMainWebview = "主Webview不存在";
inline constexpr const char* kBadViewport = "启动viewport尺寸无效";
inline constexpr const char* kLogoClipRelease = "启动图标轮廓释放失败";
inline constexpr const char* kViewportNotReady = "启动viewport尚未准备";
inline constexpr const char* kBadPhysicalRange = "启动物理范围参数无效";
inline constexpr const char* kPhysicalRangeTooSmall = "启动物理范围过小";
inline constexpr const char* kBackdropSystemCorners = "启动背景系统圆角准备失败";
inline constexpr const char* kBackdropRegionApply = "启动背景轮廓应用失败";
inline constexpr const char* kMainMoved = "启动主窗口发生意外移动";
inline constexpr const char* kClipRelease = "启动轮廓释放失败";

// The main window's geometry as measured when the reveal gets ready.
struct StartupGeometry {
  double scale = 1.0;
  ScreenRect window;   // outer rectangle on the screen
  PixelSize viewport;  // the page area, physical pixels
};

// The process-wide flag that tells the reveal from normal operation.
std::atomic<bool>& startup_finished();

// Clips main to the rounded logo square in the middle of its page area, at its present scale
// (what setup shows until the pages reveal the window).
Status clip_main_to_logo(WindowPort& windows);

class StartupReveal {
 public:
  // `elapsed_ms` gives the milliseconds since process start for the logged lines.
  StartupReveal(WindowPort& windows, std::atomic<bool>& finished, std::function<std::int64_t()> elapsed_ms);

  Status show();
  Status ready(bool transparent);
  Status region(double x, double y, double width, double height, double radius);
  // Ends the reveal; on success answers the queued lines for startup.log.
  Result<std::vector<std::string>> finish(bool transparent);
  // The window went to a screen of another scale: its start-up clip is made anew. Before the
  // reveal that is the logo square; during it the geometry the frames are clipped by is
  // measured again. After the reveal there is no clip.
  Status rescaled();

  std::optional<StartupGeometry> geometry() const;
  std::vector<std::string> queued_lines() const;

 private:
  Status prepare();
  Status measure();
  Status apply_region(double x, double y, double width, double height, double radius);
  Status settle(bool transparent);
  void queue(std::string line);

  WindowPort& windows_;
  std::atomic<bool>& finished_;
  std::function<std::int64_t()> elapsed_ms_;
  std::atomic<bool> transparent_{false};
  std::atomic<bool> backdrop_prepared_{false};
  std::atomic<bool> middle_logged_{false};
  std::atomic<bool> system_round_corners_{false};
  mutable std::mutex geometry_mu_;
  std::optional<StartupGeometry> geometry_;
  mutable std::mutex queue_mu_;
  std::vector<std::string> queue_;
};

}  // namespace qel::shell
