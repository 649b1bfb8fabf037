#include "platform/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ReadJson, ReadsWhatTheLimitsAllowAndNamesWhatTheyRefuse) {
  struct Case {
    std::string text;
    JsonReadLimits limits;
    std::optional<JsonFault> fault;
  } cases[] = {
      {R"({"a":[1,{"b":null}],"c":"\u00e9"})", {}, std::nullopt},
      {nested(kJsonMaxDepth), {}, std::nullopt},
      {nested(kJsonMaxDepth + 1), {}, JsonFault::TooDeep},
      {nested(1000000), {}, JsonFault::TooDeep},
      {"{\"a\":" + nested(3) + "}", {4, false}, std::nullopt},
      {"{\"a\":" + nested(4) + "}", {4, false}, JsonFault::TooDeep},
      {R"({"a":1,"a":2})", {}, std::nullopt},
      {R"({"a":1,"a":2})", {kJsonMaxDepth, true}, JsonFault::DuplicateKey},
      {R"({"a":{"k":1},"b":{"k":2}})", {kJsonMaxDepth, true}, std::nullopt},
      {"", {}, JsonFault::Syntax},
      {"[1,", {}, JsonFault::Syntax},
      {"{} {}", {}, JsonFault::Syntax},
      // A NUL byte ends nothing: what follows it is a second value or garbage.
      {std::string("123\0", 4), {}, JsonFault::Syntax},
      {std::string("{\"a\":1}\0garbage", 15), {}, JsonFault::Syntax},
      {std::string("[\"a\0b\"]", 7), {}, JsonFault::Syntax},
      {nested(300).substr(0, 300), {}, JsonFault::TooDeep},  // the limit is met before the end
      {nested(100).substr(0, 100), {}, JsonFault::Syntax},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text, c.limits);
    const std::string shown = c.text.substr(0, 40);
    if (c.fault) {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error(), *c.fault) << shown;
    } else {
      ASSERT_TRUE(r) << shown;
      EXPECT_EQ(r.value(), json::parse(c.text)) << shown;
    }
  }
}

TEST(ReadJson, DepthOfAValueInMemory) {
  EXPECT_EQ(json_depth(json(1)), 0u);
  EXPECT_EQ(json_depth(json::parse(R"({"a":[1,[2]],"b":{}})")), 3u);
  EXPECT_EQ(json_depth(read_json(nested(kJsonMaxDepth)).value()), kJsonMaxDepth);
  EXPECT_EQ(json_depth(read_json(nested(40)).value(), 10), 11u);
}

}  // namespace
}  // namespace qel
