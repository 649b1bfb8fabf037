/*
 * Checks the page call channel in both directions: replies written as JSON, call texts read into a
 * command and its arguments, and the scripts that the desktop windows get. The reply and call
 * tests compare values in process. The script test writes the generated scripts to a temporary
 * folder and lets node run them under a harness, whose exit status is the verdict for each
 * transport.
 */
#include "context/page_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/env.hpp"

namespace qel::context {
namespace {

namespace fs = std::filesystem;

TEST(PageApi, RepliesCarryValueOrSentence) {
  // The exact text can be compared because nlohmann::json sorts object keys by default, which is
  // why "error" stands before "ok" below.
  EXPECT_EQ(page_reply_json(nlohmann::json{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(page_reply_json(Error{"参数无效"}), R"({"error":"参数无效","ok":false})");
  // A folder name in GBK bytes: the reply still goes out, the bad bytes shown as U+FFFD.
  const auto gbk = nlohmann::json::parse(page_reply_json(nlohmann::json{{"name", "\xc4\xa3\xd7\xe9 mods"}}));
  EXPECT_EQ(gbk["ok"], true);
  const std::string name = gbk["value"]["name"];
  EXPECT_NE(name.find("\xef\xbf\xbd"), std::string::npos) << name;
  // The intact tail shows that replacing a bad byte does not swallow the ASCII after it.
  EXPECT_EQ(name.substr(name.size() - 5), " mods");
  EXPECT_EQ(page_reply_json(Error{"bad \xff"}), "{\"error\":\"bad \xef\xbf\xbd\",\"ok\":false}");
}

TEST(PageApi, CallsAreReadWithTheOutsideLimits) {
  // Nesting a million deep could exhaust the stack of code that walks the value recursively, so
  // the reader has to refuse it with an error of its own.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  struct Case {
    std::string text;
    std::string error;  // empty: read
    std::string command;
    nlohmann::json args;
    bool raw = false;
  } cases[] = {
      {R"({"cmd":"get_config"})", "", "get_config", nlohmann::json::object()},
      {R"({"cmd":"get_config","args":null})", "", "get_config", nlohmann::json::object()},
      {R"({"cmd":"set_config","args":{"key":"volume","value":[[1]]}})",
       "",
       "set_config",
       {{"key", "volume"}, {"value", {{1}}}}},
      {R"({"cmd":"set_config","args":[1]})", "", "set_config", nlohmann::json::object(), true},
      {R"({"cmd":"set_config","args":{"key":"a","key":"b"}})", std::string(kDuplicateKeyCallText)},
      {R"({"cmd":"set_config","args":{"key":"volume","value":)" + deep + "}}", std::string(kTooDeepCallText)},
      {R"({"args":{}})", std::string(kBadCallText)},
      {R"({"cmd":1})", std::string(kBadCallText)},
      {"[]", std::string(kBadCallText)},
      {"{", std::string(kBadCallText)},
  };
  for (const auto& c : cases) {
    auto call = read_page_call(c.text);
    // Keeps the two-megabyte case out of the failure messages.
    const std::string shown = c.text.substr(0, 60);
    if (!c.error.empty()) {
      ASSERT_FALSE(call) << shown;
      EXPECT_EQ(call.error(), c.error) << shown;
      continue;
    }
    ASSERT_TRUE(call) << shown << call.error();
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(call->args, c.args) << shown;
    // An array as args is no error: it arrives as an empty object with raw_payload set, while
    // missing or null args give an empty object without it.
    EXPECT_EQ(call->raw_payload, c.raw) << shown;
  }
}

// The desktop windows' scripts (WebKit and WebView2), run in node against a fake native
// channel: exactly invoke and listen, Error rejections with the native sentence, listeners
// get {payload}, unlisten works, replies wait for their events.
TEST(PageApi, DesktopScriptsBehaveInAJavaScriptEngine) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("qel-page-api-" + std::to_string(platform::current_pid()));
  fs::create_directories(dir);
  // The payload holds what could break a script built from text: a closing script tag, the line
  // separator U+2028 and double quotes.
  std::ofstream(dir / "event.js") << event_delivery_script("dl:progress",
                                                           nlohmann::json{{"name", "</script>\u2028\"x\""}, {"n", 1}});
  struct Case {
    PageTransport transport;
    const char* name;
  };
  std::ofstream(dir / "channel.js") << window_channel_script();
  for (const Case& c :
       {Case{PageTransport::WebKitMessages, "webkit"}, Case{PageTransport::WebView2Messages, "webview2"}}) {
    // Only api.js depends on the transport, so it is rewritten on each turn while event.js and
    // channel.js are shared.
    std::ofstream(dir / "api.js", std::ios::trunc) << page_api_script(c.transport);
    const std::string harness = std::string(QEL_SOURCE_DIR) + "/tests/context/fixtures/page_api_harness.cjs";
    const std::string cmd = "node '" + harness + "' '" + (dir / "api.js").string() + "' '" +
                            (dir / "event.js").string() + "' " + c.name + " '" + (dir / "channel.js").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::context
