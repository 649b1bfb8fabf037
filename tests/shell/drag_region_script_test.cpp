#include "shell/drag_region_script.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qel::shell {
namespace {

namespace fs = std::filesystem;

// Both windows' scripts in node against a fake page: a primary press on the drag region posts
// "move", the second press of a double click "maximize"; other buttons, synthetic presses and
// presses outside the region post nothing.
TEST(DragRegionScript, PostsTitleBarPressesOnEachChannel) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const fs::path dir = fs::temp_directory_path() / ("qel-drag-region-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    DragChannel channel;
    const char* name;
  };
  for (const Case& c : {Case{DragChannel::WebKit, "webkit"}, Case{DragChannel::WebView2, "webview2"}}) {
    std::ofstream(dir / "drag.js", std::ios::trunc) << drag_region_script(c.channel);
    const std::string cmd = "node '" + std::string(QEL_SOURCE_DIR) +
                            "/tests/shell/fixtures/drag_region_harness.cjs' '" + (dir / "drag.js").string() + "' " +
                            c.name;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::shell
