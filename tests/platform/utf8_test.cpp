#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Utf8Text, InvalidBytesEachBecomeOneReplacement) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ok名", "ok名"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe5\xb2", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut sequence
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Utf8Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space(" \t\xe3\x80\x80"
                               "ab c\xc2\xa0\n"),
            "ab c");
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80"), "");
  EXPECT_EQ(unicode_space_length("\xe2\x80\x83x", 0), 3u);
  EXPECT_EQ(unicode_space_length("\xe2\x80\x8bx", 0), 0u);  // zero-width space is not white space
}

}  // namespace
}  // namespace qel
