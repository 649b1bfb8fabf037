/*
 * Pins how bad bytes are replaced, which characters count as white space, and that a check fed in
 * pieces agrees with a check of the whole text. The first two tests compare fixed byte strings
 * with expected results, while the last takes its expected answer from is_valid_utf8 and so shows
 * that both checkers agree.
 */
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
  // The literal is split because a hex escape takes in every hex digit after it, so the a of "ab
  // c" would join \x80. The inner space must stay.
  EXPECT_EQ(trim_unicode_space(" \t\xe3\x80\x80"
                               "ab c\xc2\xa0\n"),
            "ab c");
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80"), "");
  EXPECT_EQ(unicode_space_length("\xe2\x80\x83x", 0), 3u);
  EXPECT_EQ(unicode_space_length("\xe2\x80\x8bx", 0), 0u);  // zero-width space is not white space
}

// Text that comes in pieces is judged as the whole: a sequence cut anywhere between two pieces,
// or into three, is still the sequence it was.
TEST(Utf8Text, CheckedInPiecesAsAWhole) {
  const std::string texts[] = {"",
                               "ascii only",
                               "中文 \xf0\x9f\x98\x80 é",
                               "\xe4\xb8",
                               "a\xc3",
                               "\xed\xa0\x80",
                               "\xf0\x9f\x98",
                               "\xf4\x90\x80\x80",
                               "\x80\x80\x80\x80",
                               "ok \xe0\x80\xaf",
                               "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xff"};
  for (const std::string& text : texts) {
    const bool whole = is_valid_utf8(text);
    // Both cuts run from 0 to the size, so empty pieces are tried too: a two-byte text gives six
    // pairs, from 0, 0 to 2, 2.
    for (std::size_t a = 0; a <= text.size(); ++a) {
      for (std::size_t b = a; b <= text.size(); ++b) {
        Utf8Check check;
        const bool ok = check.add(std::string_view(text).substr(0, a)) &&
                        check.add(std::string_view(text).substr(a, b - a)) &&
                        check.add(std::string_view(text).substr(b));
        EXPECT_EQ(ok && check.finish(), whole) << text << " cut at " << a << ", " << b;
      }
    }
  }
}

}  // namespace
}  // namespace qel
