#pragma once
// ASCII letter case and hex digits, for names and words that are ASCII by definition
// (extensions, header and program names, digests and ids). Every other byte stays as it is.

#include <string>
#include <string_view>

namespace qel {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal when A-Z are taken as a-z; every other byte compares as it is.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// ASCII white space (space, tab, line breaks, form feed, vertical tab) removed from both ends.
inline std::string trim_ascii_space(std::string_view s) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// 0-9, a-f and A-F.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 0-9 and a-f only, for texts this client writes in lower case.
constexpr bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The digit's value, or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `length` hex digits of either case.
constexpr bool is_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}
// Exactly `length` lower-case hex digits.
constexpr bool is_lower_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!is_lower_hex_digit(c)) return false;
  return true;
}

// 36 bytes, "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
constexpr bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace qel
