/*
 * Runs edge cases through the hex digit and UUID checks and through percent decoding. Inputs are
 * paired with the results expected of them, and a failing check prints its input so that the row
 * can be found. The tests share no state.
 */
#include "core/ascii.hpp"

#include <gtest/gtest.h>

#include "core/url.hpp"

namespace qel {
namespace {

TEST(HexDigits, BytesAtTheEdgesOfEachRange) {
  // Neighbours such as '/' and ':' around '0' to '9' catch a bound that is off by one. '\xC1' and
  // '\xE6' are 'A' and 'f' plus 0x80, so code that drops the top bit would take them for digits.
  const struct {
    char byte;
    int value;  // -1: no hex digit
    bool lower;
  } cases[] = {
      {'/', -1, false}, {'0', 0, true},   {'9', 9, true},    {':', -1, false},    {'@', -1, false},
      {'A', 10, false}, {'F', 15, false}, {'G', -1, false},  {'`', -1, false},    {'a', 10, true},
      {'f', 15, true},  {'g', -1, false}, {'\0', -1, false}, {'\xC1', -1, false}, {'\xE6', -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_digit_value(c.byte), c.value) << int(static_cast<unsigned char>(c.byte));
    EXPECT_EQ(is_hex_digit(c.byte), c.value >= 0) << int(static_cast<unsigned char>(c.byte));
    EXPECT_EQ(is_lower_hex_digit(c.byte), c.lower) << int(static_cast<unsigned char>(c.byte));
  }
}

TEST(HexDigits, TextsOfAGivenLength) {
  // The length must match exactly: sixteen good digits fail for 15 and 17, and empty text passes
  // for 0.
  const struct {
    std::string_view text;
    std::size_t length;
    bool any_case;
    bool lower;
  } cases[] = {
      {"0123456789abcdef", 16, true, true},   {"0123456789ABCDEF", 16, true, false},
      {"0123456789abcdef", 15, false, false}, {"0123456789abcdef", 17, false, false},
      {"0123456789abcdeg", 16, false, false}, {"", 0, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hex_text(c.text, c.length), c.any_case) << c.text << " " << c.length;
    EXPECT_EQ(is_lower_hex_text(c.text, c.length), c.lower) << c.text << " " << c.length;
  }
}

TEST(UuidText, FormIsCheckedByteByByte) {
  for (const char* ok : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E"})
    EXPECT_TRUE(is_uuid_text(ok)) << ok;
  for (const char* bad : {"", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b-d9cb-469f-a165-70867728950",
                          "0f8fad5b-d9cb-469f-a165-70867728950e0", "0f8fad5b_d9cb-469f-a165-70867728950e"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

TEST(PercentDecode, OnlyCompleteEscapesAreDecoded) {
  // A '%' without two hex digits after it stays as it is and decoding goes on behind it, so "%%41"
  // gives "%A". The "%00" row states its length because a NUL would otherwise end the expected
  // text.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"a%2Eb%2fc", "a.b/c"},
      {"%E5%9C%B0", "\xE5\x9C\xB0"},
      {"%00", std::string_view("\0", 1)},
      {"%", "%"},
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"100%", "100%"},
      {"%zz%41", "%zzA"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qel
