#include "platform/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace qel {
namespace {

using nlohmann::json;

// The writer's text is what the stored files and the replies have always held: the library's
// dump(), byte for byte.
TEST(CompactJson, WritesWhatDumpWrites) {
  const std::string runs(21, 'r');
  const json values[] = {
      json::object(),
      json::array(),
      json{{"b", 1}, {"a", {1, -2, 2.5, -0.0, 1e300, nullptr, true, false}}, {"", json::object()}},
      json{{"t", "\"\\/\b\f\n\r\t\x01\x1f\x7f 中文 \xf0\x9f\x98\x80"}},
      json(runs + "\"" + runs + "\x02" + runs + "\\"),
      json(std::string("\0a", 2)),
      json(std::numeric_limits<std::int64_t>::min()),
      json(std::numeric_limits<std::uint64_t>::max()),
      json(std::numeric_limits<double>::infinity()),
      json(std::nan("")),
      json::binary({1, 2, 3}),
  };
  for (const json& v : values) {
    EXPECT_EQ(compact_json(v), v.dump()) << v.dump();
    std::string lossy = "prefix:";
    append_compact_json_lossy(lossy, v);
    EXPECT_EQ(lossy, "prefix:" + v.dump()) << v.dump();
  }
}

// A text that is not UTF-8, as a value or as a key: refused where dump() throws, written with
// U+FFFD where dump() replaces.
TEST(CompactJson, TextsThatAreNotUtf8) {
  const std::string bad[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\x80x", std::string(20, 'a') + "\xe4\xb8"};
  for (const std::string& text : bad) {
    for (const json& v : {json(text), json{{"k", {1, text}}}, json{{text, 1}}}) {
      EXPECT_EQ(compact_json(v), std::nullopt) << v.dump(-1, ' ', false, json::error_handler_t::replace);
      std::string lossy;
      append_compact_json_lossy(lossy, v);
      EXPECT_EQ(lossy, v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
}

// Nesting far beyond what a recursive writer's stack takes.
TEST(CompactJson, DeepNestingWithoutRecursion) {
  constexpr int kDepth = 200000;
  json root = json::array();
  json* inner = &root;
  for (int i = 1; i < kDepth; ++i) {
    inner->push_back(json::object());
    inner = &(*inner)[0]["k"];
    *inner = json::array();
  }
  auto text = compact_json(root);
  ASSERT_TRUE(text);
  std::string want;
  for (int i = 1; i < kDepth; ++i) want += "[{\"k\":";
  want += "[]";
  for (int i = 1; i < kDepth; ++i) want += "}]";
  EXPECT_EQ(*text, want);
  // Taken apart a level at a time: the library's own destructor is not recursive either, but
  // this keeps the test from depending on it.
  while (root.is_array() && !root.empty()) {
    json next = std::move(root[0]["k"]);
    root = std::move(next);
  }
}

// Values made at random from the kinds of text that take paths of their own.
TEST(CompactJson, AgreesWithDumpOnRandomValues) {
  const std::string texts[] = {"a",
                               "中",
                               "\"",
                               "\\",
                               "\n",
                               "\x01",
                               "\x7f",
                               "\xc3\xa9",
                               "\xf0\x9f\x98\x80",
                               "\xff",
                               "\xe4\xb8",
                               std::string(11, 'w'),
                               std::string(1, '\0')};
  std::mt19937 random(7);
  const auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(random() % 8); n > 0; --n) s += texts[random() % std::size(texts)];
    return s;
  };
  for (int round = 0; round < 5000; ++round) {
    json v = json::array();
    for (int n = static_cast<int>(random() % 6); n > 0; --n) {
      switch (random() % 5) {
        case 0: v.push_back(text()); break;
        case 1: v.push_back(json{{text(), text()}, {"n", static_cast<std::int64_t>(random()) - 2000000000}}); break;
        case 2: v.push_back(static_cast<double>(random()) / 7.0); break;
        case 3: v.push_back(json::array({json::object(), nullptr})); break;
        default: v.push_back(random() % 2 == 0); break;
      }
    }
    std::optional<std::string> want;
    try {
      want = v.dump();
    } catch (const json::exception&) {
    }
    ASSERT_EQ(compact_json(v), want) << v.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string lossy;
    append_compact_json_lossy(lossy, v);
    ASSERT_EQ(lossy, v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace qel
