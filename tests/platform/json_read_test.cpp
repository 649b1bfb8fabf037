#include "platform/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

// What the reader must still refuse, whatever its fast paths: each text below is no JSON.
TEST(ReadJson, RefusesBadTextsEscapesNumbersAndWords) {
  const std::string runs(37, 'a');  // texts long enough for the eight-byte steps, faults placed across them
  const std::string refused[] = {
      // UTF-8: overlong forms, surrogates, past U+10FFFF, stray and cut sequences
      "\"\xc0\x80\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xff\"",
      "\"a\x80\"",
      "\"" + runs + "\xe4\xb8\"",
      "\"" + runs + "\xe4\xb8" + runs + "\"",
      "[\"" + runs + "\xc3\", \"\xa9\"]",
      // Raw control characters, an unclosed text
      "\"a\nb\"",
      "\"" + runs + "\x01\"",
      "\"" + runs + "\x1f" + runs + "\"",
      "\"" + runs,
      "\"a\\\"",
      // Escapes: unknown, short \u, lone or mismatched surrogates
      "\"\\x41\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800\\\"",
      "\"\\ud800x\\udc00\"",
      "\"\\U0041\"",
      // Numbers: the grammar's edges, and one too large for a double
      "01",
      "-",
      "-01",
      "+1",
      ".5",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "--1",
      "0x10",
      "1e400",
      "-1e400",
      "Infinity",
      "NaN",
      "[1,]",
      "[,1]",
      // Words and structure
      "tru",
      "nulll",
      "True",
      "{\"a\"}",
      "{\"a\":}",
      "{a:1}",
      "{\"a\":1,}",
      "[1 2]",
      "[] x",
      // A byte-order mark only whole, and only first
      "\xef\xbb{}",
      "\xef{}",
      " \xef\xbb\xbf{}",
  };
  for (const std::string& text : refused) {
    auto r = read_json(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_EQ(r.error(), JsonFault::Syntax) << text;
    }
  }
}

// What it reads, it reads to the same value nlohmann's own parser gives, number kinds included.
TEST(ReadJson, ReadsValuesAsTheLibrarysParserDoes) {
  const std::string runs(29, 'x');
  struct Case {
    std::string text;
    json want;
  } cases[] = {
      {"18446744073709551615", json(std::uint64_t{18446744073709551615u})},
      {"18446744073709551616", json(18446744073709551616.0)},
      {"-9223372036854775808", json(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", json(-9223372036854775809.0)},
      {"-0", json(std::int64_t{0})},
      {"-0.0", json(-0.0)},
      {"1e-400", json(0.0)},
      {"2.5E+2", json(250.0)},
      {"\"\\u00e9\\ud83d\\ude00\\u0000\\/\"", json(std::string("\u00e9\U0001F600\0/", 8))},
      {"\"" + runs + "\\n" + runs + "\\\"\xe4\xb8\xad" + runs + "\"",
       json(runs + "\n" + runs + "\"\xe4\xb8\xad" + runs)},
      {"\xef\xbb\xbf {\"k\" : [ ] }\r\n\t", json{{"k", json::array()}}},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->type(), c.want.type()) << c.text;
    EXPECT_EQ(r->dump(), c.want.dump()) << c.text;
  }
  EXPECT_TRUE(std::signbit(read_json("-0.0")->get<double>()));

  // Texts built from pieces that each take a path of their own (escapes, multi-byte sequences,
  // numbers at every edge, nesting), cut and changed at random: the reader and the library agree
  // on every one, on whether it is JSON and on the value and its number kinds.
  const std::string pieces[] = {"{",
                                "}",
                                "[",
                                "]",
                                ",",
                                ":",
                                "\"",
                                "\\",
                                "\\u",
                                "d83d",
                                "de00",
                                "00e9",
                                "a",
                                "0",
                                "-",
                                "1",
                                "9",
                                ".",
                                "e",
                                "E",
                                "+",
                                "true",
                                "null",
                                " ",
                                "\n",
                                "\x01",
                                "\xe4\xb8\xad",
                                "\xc3",
                                "\xa9",
                                "\xed\xa0\x80",
                                std::string(9, 'z'),
                                "18446744073709551616"};
  std::mt19937 random(20241217);
  const auto kinds = [](const json& v) {
    std::string out;
    std::vector<const json*> pending{&v};
    while (!pending.empty()) {
      const json* node = pending.back();
      pending.pop_back();
      out += std::to_string(static_cast<int>(node->type()));
      if (node->is_structured())
        for (const json& child : *node) pending.push_back(&child);
    }
    return out;
  };
  int agreed_values = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    // Half of them start from a valid document, then are changed.
    if (round % 2) {
      text = R"({"a":[1,-2.5e3,"\u00e9\n",true,null,{"b":"中文"}],"c":18446744073709551615})";
      text.insert(random() % text.size(), pieces[random() % std::size(pieces)]);
      if (round % 4 == 1) text.erase(random() % text.size(), 1);
    }
    json want = json::parse(text, nullptr, false);
    auto got = read_json(text);
    ASSERT_EQ(got.ok(), !want.is_discarded()) << text;
    if (!got) continue;
    ++agreed_values;
    ASSERT_EQ(got->dump(), want.dump()) << text;
    ASSERT_EQ(kinds(*got), kinds(want)) << text;
  }
  EXPECT_GT(agreed_values, 1000);
}

// A handler that keeps part of a text stops the reading where it says so.
TEST(ReadJson, EventsStopWhereTheHandlerSays) {
  struct FirstKeyOnly final : JsonEvents {
    std::vector<std::string> keys;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(std::int64_t) override { return true; }
    bool number_unsigned(std::uint64_t) override { return true; }
    bool number_float(double) override { return true; }
    bool string(std::string&) override { return true; }
    bool start_object() override { return true; }
    bool key(std::string& name) override {
      keys.push_back(name);
      return keys.size() < 2;
    }
    bool end_object() override { return true; }
    bool start_array() override { return true; }
    bool end_array() override { return true; }
  } first;
  EXPECT_FALSE(read_json_events(R"({"a":1,"b":2,"c":3})", first));
  EXPECT_EQ(first.keys, (std::vector<std::string>{"a", "b"}));
}

TEST(ReadJson, DepthOfAValueInMemory) {
  EXPECT_EQ(json_depth(json(1)), 0u);
  EXPECT_EQ(json_depth(json::parse(R"({"a":[1,[2]],"b":{}})")), 3u);
  EXPECT_EQ(json_depth(read_json(nested(kJsonMaxDepth)).value()), kJsonMaxDepth);
  EXPECT_EQ(json_depth(read_json(nested(40)).value(), 10), 11u);
}

}  // namespace
}  // namespace qel
