/*
 * Validates, repairs and trims UTF-8 text. Utf8Check holds back an unfinished sequence of at most
 * three bytes between pieces and leaves the verdict on complete ones to is_valid_utf8, which
 * lossy_utf8 also asks before it copies a sequence. Trimming relies on unicode_space_length to
 * recognise white space of one to three bytes.
 */
#include "platform/utf8.hpp"

#include <algorithm>

namespace qel {

namespace {

// Bytes of the sequence a byte leads; 0 for a byte that leads none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so they lead
  // nothing.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool Utf8Check::add(std::string_view piece) {
  if (!ok_) return false;
  if (!carry_.empty()) {
    const std::size_t want = sequence_length(static_cast<unsigned char>(carry_[0]));
    // The subtraction cannot wrap: carry_ is kept only while it is shorter than the sequence its
    // first byte announces.
    const std::size_t take = std::min(want - carry_.size(), piece.size());
    carry_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (carry_.size() < want) return true;
    ok_ = is_valid_utf8(carry_);
    carry_.clear();
    if (!ok_) return false;
  }
  // A sequence begun in the last three bytes and not complete there waits for the next piece.
  std::size_t cut = piece.size();
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    // For a piece ending in E2 82, back reaches 2 at E2, which needs 3 bytes, so both wait in
    // carry_. An impossible lead such as FF has length 0, stays in the piece and fails the check.
    if (c >= 0xC0 && sequence_length(c) > back) cut = piece.size() - back;
    break;
  }
  ok_ = is_valid_utf8(piece.substr(0, cut));
  if (ok_) carry_.assign(piece.substr(cut));
  return ok_;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len != 0 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moving on by one byte lets decoding resume at the next good lead: E2 82 41 gives two
      // U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

std::size_t unicode_space_length(std::string_view text, std::size_t at) {
  // `at` must lie inside the text; only the bytes after it are bounds-checked, and those past the
  // end read as 0, which matches no space.
  const auto c = static_cast<unsigned char>(text[at]);
  auto b = [&](std::size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0; };
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = unicode_space_length(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    if (const std::size_t n = unicode_space_length(s, i)) {
      i += n;
    } else {
      ++i;
      // Only non-space bytes move `end`, so inner spaces stay and a trailing run drops off: "a b "
      // ends at 3.
      end = i;
    }
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace qel
