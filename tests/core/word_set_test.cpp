/*
 * Fills a WordSet and checks that found_in sees its words anywhere in a text, even inside another
 * word: "sk-" is found in "disk-usage". Words added with true match A-Z in either case, those
 * added with false only as written.
 */
#include "core/word_set.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(WordSet, FindsAnyWordWhereverItStands) {
  WordSet set;
  set.add("token", true);
  set.add("tok", false);  // shares its first byte with a longer word
  set.add("sk-", false);
  // Its first character is E5 AF 86 in UTF-8, so a text ending in E5 AF must not match.
  set.add("密码", true);
  struct Case {
    const char* what;
    std::string text;
    bool found;
  } cases[] = {
      {"empty text", "", false},
      {"whole text", "token", true},
      {"at the end", "a tok", true},
      {"cut short at the end", "a to", false},
      {"A-Z matched without case", "TOKEN", true},
      {"exact word keeps its case", "SK-1", false},
      {"exact word", "disk-usage", true},
      {"Chinese word", "输入密码", true},
      {"half of a Chinese word at the end", "输入\xE5\xAF", false},
      {"no word", "loading mods", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.found_in(c.text), c.found) << c.what;
}

TEST(WordSet, OneByteWordsAnywhereEvenLast) {
  WordSet set;
  set.add("q", true);
  // Matching goes by bytes, so a lone lead byte is found too.
  set.add("\xE5", false);
  struct Case {
    const char* what;
    std::string text;
    bool found;
  } cases[] = {
      {"alone", "q", true},   {"first", "qa", true}, {"last", "aQ", true}, {"a lead byte last", "a\xE5", true},
      {"none", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.found_in(c.text), c.found) << c.what;
}

}  // namespace
}  // namespace qel
