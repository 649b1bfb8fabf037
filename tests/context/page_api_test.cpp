#include "context/page_api.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qel::context {
namespace {

namespace fs = std::filesystem;

TEST(PageApi, RepliesCarryValueOrSentence) {
  EXPECT_EQ(page_reply_json(nlohmann::json{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(page_reply_json(Error{"参数无效"}), R"({"error":"参数无效","ok":false})");
}

// The desktop window's script, run in node against a fake message handler: exactly invoke and
// listen, Error rejections with the native sentence, listeners get {payload}, unlisten works.
TEST(PageApi, WebKitScriptBehavesInAJavaScriptEngine) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const fs::path dir = fs::temp_directory_path() / ("qel-page-api-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "api.js") << page_api_script(PageTransport::WebKitMessages);
    std::ofstream(dir / "event.js") << event_delivery_script(
        "dl:progress", nlohmann::json{{"name", "</script>\u2028\"x\""}, {"n", 1}});
  }
  const std::string harness = std::string(QEL_SOURCE_DIR) + "/tests/context/fixtures/page_api_harness.cjs";
  const std::string cmd = "node '" + harness + "' '" + (dir / "api.js").string() + "' '" +
                          (dir / "event.js").string() + "'";
  const int rc = std::system(cmd.c_str());
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qel::context
