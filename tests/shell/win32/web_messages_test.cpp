/*
 * Checks both directions of the page's message channel: text from the page becomes an invoke
 * message, a title bar message or, when malformed, the empty alternative, and a reply goes back as
 * JSON under its call's id.
 */
#include "shell/win32/web_messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qel::shell::win32 {
namespace {

TEST(WebMessages, RoutesCallsAndTitleBarPresses) {
  // The call is a JSON string inside the message: its escaped quotes come out plain, and the text
  // is handed on unparsed.
  EXPECT_EQ(route_web_message(R"({"kind":"invoke","id":7,"call":"{\"cmd\":\"get_config\",\"args\":{}}"})"),
            WebMessage(InvokeMessage{7, R"({"cmd":"get_config","args":{}})"}));
  EXPECT_EQ(route_web_message(R"({"kind":"window","action":"move"})"),
            WebMessage(TitleBarMessage{TitleBarAction::Move}));
  // "kind" comes second here, so the order of members must not matter.
  EXPECT_EQ(route_web_message(R"({"action":"maximize","kind":"window"})"),
            WebMessage(TitleBarMessage{TitleBarAction::ToggleMaximize}));
}

TEST(WebMessages, DropsEverythingElse) {
  // 9007199254740992 is 2^53: as a double, 2^53 + 1 rounds to the same value, so two ids could no
  // longer be told apart.
  for (const char* bad : {
           "", "null", "[]", "\"invoke\"", "{}", R"({"kind":1})", R"({"kind":"other"})",
           R"({"kind":"invoke","call":"{}"})",         // no id
           R"({"kind":"invoke","id":0,"call":"{}"})",  // ids count from 1
           R"({"kind":"invoke","id":-3,"call":"{}"})", R"({"kind":"invoke","id":1.5,"call":"{}"})",
           R"({"kind":"invoke","id":9007199254740992,"call":"{}"})",  // past a double's integers
           R"({"kind":"invoke","id":1,"call":{"cmd":"x"}})",          // the call travels as text
           R"({"kind":"invoke","id":1,"id":2,"call":"{}"})",          // a member named twice
           R"({"kind":"window","action":"close"})", R"({"kind":"window"})",
           R"({"kind":"window","action":"move","x":[1]})",  // nothing nested
       }) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(route_web_message(bad))) << bad;
  }
}

TEST(WebMessages, ReplyCarriesTheIdAndTheReplyAsJson) {
  const auto reply = nlohmann::json::parse(web_reply_message(12, R"({"ok":false,"error":"参数无效"})"));
  EXPECT_EQ(reply["id"], 12);
  // The reply must be nested as an object, not as quoted text like the call: indexing a string by
  // "error" would throw.
  EXPECT_EQ(reply["reply"]["error"], "参数无效");
}

}  // namespace
}  // namespace qel::shell::win32
