/*
 * Converts a UTF-8 domain name to its ASCII form, or yields nullopt as soon as a step refuses the
 * input. Code points are decoded, mapped through a table and normalized to NFC before the name is
 * split at dots, so the labels are cut from the final text. A label that arrives in punycode is
 * decoded so its Unicode form meets the same checks, while its ASCII spelling is kept for the
 * output. Direction checks wait until all labels are decoded, because one right-to-left character
 * subjects the whole name to them. The two normalization indexes are built on first use and only
 * read afterwards.
 */
#include "core/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qel {
namespace {

// One inclusive range of code points sharing a status. map_at and map_len select a slice of
// kIdnaPool and are read only when the status is kMapped.
struct IdnaEntry {
  char32_t first;
  char32_t last;
  std::uint8_t status;
  std::uint8_t map_len;
  std::uint32_t map_at;
};
struct PropertyRange {
  char32_t first;
  char32_t last;
  std::uint8_t value;
};
// A second of 0 marks a one-to-one decomposition. An entry with composes false is still taken
// apart by decompose() but never put back together by nfc().
struct Decomposition {
  char32_t cp;
  char32_t first;
  char32_t second;
  bool composes;
};

#include "core/idna_tables.inc"

// These numbers are compared with the status bytes stored in the tables, so neither side can be
// renumbered alone. The same holds for the Bidi and Joining values.
enum MappingStatus { kValid = 0, kIgnored = 1, kMapped = 2, kDisallowed = 3, kDeviation = 4 };
enum Bidi { kL, kR, kAL, kAN, kEN, kES, kCS, kET, kON, kBN, kNSM, kOtherBidi };
enum Joining { kJoinU, kJoinL, kJoinR, kJoinD, kJoinT, kJoinC };

template <typename T, std::size_t N>
const T* find_range(const T (&table)[N], char32_t c) {
  // upper_bound finds the first range starting after c, so only the range before it can contain c.
  // This needs tables sorted by first without overlaps. With ranges 10-20 and 30-40, 25 lands on
  // the second, steps back to the first and fails the test against last.
  auto it = std::upper_bound(std::begin(table), std::end(table), c, [](char32_t v, const T& e) { return v < e.first; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return c <= it->last ? &*it : nullptr;
}
template <std::size_t N>
std::uint8_t property(const PropertyRange (&table)[N], char32_t c, std::uint8_t fallback) {
  const PropertyRange* r = find_range(table, c);
  return r ? r->value : fallback;
}
// A code point outside the table's ranges counts as left-to-right; the lookups below likewise fall
// back to non-joining, class 0 and not a mark.
std::uint8_t bidi_class(char32_t c) { return property(kBidiClass, c, kL); }
std::uint8_t joining_type(char32_t c) { return property(kJoiningType, c, kJoinU); }
std::uint8_t combining_class(char32_t c) { return property(kCombiningClass, c, 0); }
bool is_mark(char32_t c) { return property(kMark, c, 0) != 0; }
// The lookup is dereferenced unchecked, so c must lie in a range of kIdnaTable. Callers keep
// values above 0x10FFFF away from here.
const IdnaEntry& idna_entry(char32_t c) { return *find_range(kIdnaTable, c); }

// ---- UTF-8 ----

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // A sequence cut off by the end of the input fails before its missing bytes are read.
    if (i + len > s.size()) return std::nullopt;
    // The lead byte gives its low bits and each following byte adds six. E2 82 AC starts as 2,
    // becomes 0x82, then 0x20AC.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += len;
  }
  return out;
}
// ---- NFC ----

constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

const std::unordered_map<char32_t, const Decomposition*>& decomposition_index() {
  static const auto index = [] {
    std::unordered_map<char32_t, const Decomposition*> m;
    for (const auto& d : kDecompositions) m.emplace(d.cp, &d);
    return m;
  }();
  return index;
}
const std::unordered_map<std::uint64_t, char32_t>& composition_index() {
  static const auto index = [] {
    std::unordered_map<std::uint64_t, char32_t> m;
    // The pair is packed into one key, first in the upper 32 bits and second in the lower. nfc()
    // must build its lookup key the same way.
    for (const auto& d : kDecompositions)
      if (d.composes) m.emplace((std::uint64_t{d.first} << 32) | d.second, d.cp);
    return m;
  }();
  return index;
}

void decompose(char32_t c, std::u32string& out) {
  if (c >= kSBase && c < kSBase + kSCount) {
    // Hangul syllables are split by arithmetic instead of the table. For 0xD55C, s is 10588: 10588
    // / 588 = 18 gives 0x1112, remainder 4 / 28 = 0 gives 0x1161, and 10588 % 28 = 4 gives 0x11AB.
    char32_t s = c - kSBase;
    out += kLBase + s / kNCount;
    out += kVBase + (s % kNCount) / kTCount;
    if (s % kTCount != 0) out += kTBase + s % kTCount;
    return;
  }
  const auto& index = decomposition_index();
  auto it = index.find(c);
  if (it == index.end()) {
    out += c;
    return;
  }
  // The parts may themselves decompose, so both are expanded recursively until no table entry
  // applies.
  decompose(it->second->first, out);
  if (it->second->second != 0) decompose(it->second->second, out);
}

std::u32string nfc(const std::u32string& in) {
  std::u32string d;
  for (char32_t c : in) decompose(c, d);
  // Canonical order: stable sort of each run of non-starters by combining class.
  for (std::size_t i = 0; i < d.size();) {
    if (combining_class(d[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < d.size() && combining_class(d[j]) != 0) ++j;
    // Stability matters: marks of equal class must keep their order, while classes 230, 220 become
    // 220, 230.
    std::stable_sort(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(j),
                     [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = j;
  }
  // Canonical composition.
  const auto& compose = composition_index();
  std::u32string out;
  std::ptrdiff_t starter = -1;
  int last_class = -1;
  for (char32_t c : d) {
    int cls = combining_class(c);
    // c may join the starter only if nothing kept in between blocks it: the last kept mark has a
    // lower class, or c directly follows the starter. After a kept mark of class 220 one of class
    // 230 can still combine, but a second 230 after a kept 230 cannot.
    if (starter >= 0 &&
        (last_class < cls || (last_class == 0 && static_cast<std::size_t>(starter) + 1 == out.size()))) {
      char32_t s = out[static_cast<std::size_t>(starter)];
      char32_t composed = 0;
      if (s >= kLBase && s < kLBase + kLCount && c >= kVBase && c < kVBase + kVCount &&
          static_cast<std::size_t>(starter) + 1 == out.size()) {
        // Leading consonant plus vowel gives a syllable without a trailing consonant: 0x1112 and
        // 0x1161 give 0xAC00 + 18 * 21 * 28 = 0xD558. The next branch can then add 0x11AB to reach
        // 0xD55C.
        composed = kSBase + ((s - kLBase) * kVCount + (c - kVBase)) * kTCount;
      } else if (s >= kSBase && s < kSBase + kSCount && (s - kSBase) % kTCount == 0 && c > kTBase &&
                 c < kTBase + kTCount && static_cast<std::size_t>(starter) + 1 == out.size()) {
        composed = s + (c - kTBase);
      } else {
        auto it = compose.find((std::uint64_t{s} << 32) | c);
        if (it != compose.end()) composed = it->second;
      }
      if (composed != 0) {
        // The starter is replaced in place and c is not emitted. last_class stays as it was, since
        // an absorbed mark blocks nothing after it.
        out[static_cast<std::size_t>(starter)] = composed;
        continue;
      }
    }
    if (cls == 0) {
      starter = static_cast<std::ptrdiff_t>(out.size());
      last_class = 0;
    } else {
      last_class = cls;
    }
    out += c;
  }
  return out;
}

// ---- punycode (RFC 3492) ----

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

// Computes the next bias from the size of the last delta, so that following numbers use fitting
// digit thresholds. The decoder and encoder must call it with matching arguments or their digits
// no longer agree. The first delta is damped harder: 745 with 6 points becomes 1, and 36 * 1 / 39
// gives bias 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::optional<std::u32string> punycode_decode(std::string_view in) {
  std::u32string out;
  // The last hyphen ends the literal ASCII part; without one the whole input is digits.
  std::size_t basic_end = in.rfind('-');
  std::size_t start = 0;
  if (basic_end != std::string_view::npos) {
    for (std::size_t i = 0; i < basic_end; ++i) out += static_cast<unsigned char>(in[i]);
    start = basic_end + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t p = start; p < in.size();) {
    std::uint32_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      // Input that ends in the middle of a number is refused.
      if (p >= in.size()) return std::nullopt;
      char ch = in[p++];
      std::uint32_t digit;
      if (ch >= 'a' && ch <= 'z') digit = static_cast<std::uint32_t>(ch - 'a');
      else if (ch >= 'A' && ch <= 'Z') digit = static_cast<std::uint32_t>(ch - 'A');
      else if (ch >= '0' && ch <= '9') digit = static_cast<std::uint32_t>(ch - '0') + 26;
      else return std::nullopt;
      // Checked by division before the multiplication, so i + digit * w cannot wrap.
      if (digit > (UINT32_MAX - i) / w) return std::nullopt;
      i += digit * w;
      // The threshold is k - bias clamped to 1 through 26; a digit below it ends the number. With
      // bias 72, k of 36 and 72 give 1 and 108 gives 26.
      std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, len, old_i == 0);
    if (i / len > UINT32_MAX - n) return std::nullopt;
    // i carries both code point and position. For "bcher-kva" the digits 10, 21, 0 give 10 + 21 *
    // 35 = 745; with len 6, n becomes 128 + 124 = 252 and i becomes 1, placing the letter second.
    n += i / len;
    i %= len;
    // Surrogates and values beyond Unicode are refused, which also keeps the later idna_entry()
    // lookups in range.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, n);
    // The next delta counts from the place after the inserted character.
    ++i;
  }
  return out;
}

std::optional<std::string> punycode_encode(const std::u32string& in) {
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  std::uint32_t h = static_cast<std::uint32_t>(out.size()), b = h;
  if (b > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < in.size()) {
    std::uint32_t m = UINT32_MAX;
    // Finds the smallest code point not yet written. h < in.size() guarantees that one exists, so
    // m does not stay at UINT32_MAX.
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    if ((m - n) > (UINT32_MAX - delta) / (h + 1)) return std::nullopt;
    // Skipping one code point value costs h + 1 steps, one for each insertion place in the text
    // handled so far.
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      // Each smaller character passed is one more position for the decoder to skip; a wrap to 0
      // means overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (q < t) break;
          // Mirrors the decoder's thresholds. For delta 745 and bias 72 the digits are 10, 21 and
          // 0, written as "kva".
          std::uint32_t digit = t + (q - t) % (kBase - t);
          out += static_cast<char>(digit < 26 ? 'a' + digit : '0' + digit - 26);
          q = (q - t) / (kBase - t);
        }
        out += static_cast<char>(q < 26 ? 'a' + q : '0' + q - 26);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// ---- validity ----

bool joiners_allowed(const std::u32string& label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    if (i > 0 && combining_class(label[i - 1]) == 9) continue;  // after a virama
    // U+200D has no other permitted context; the joining test below is for U+200C alone.
    if (c == 0x200D) return false;
    // ZWNJ between a left- or dual-joining letter and a right- or dual-joining one,
    // transparent letters in between on either side.
    std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) - 1;
    while (k >= 0 && joining_type(label[static_cast<std::size_t>(k)]) == kJoinT) --k;
    if (k < 0) return false;
    auto before = joining_type(label[static_cast<std::size_t>(k)]);
    if (before != kJoinL && before != kJoinD) return false;
    std::size_t j = i + 1;
    while (j < label.size() && joining_type(label[j]) == kJoinT) ++j;
    if (j >= label.size()) return false;
    auto after = joining_type(label[j]);
    if (after != kJoinR && after != kJoinD) return false;
  }
  return true;
}

bool bidi_rule(const std::u32string& label) {
  if (label.empty()) return true;
  auto first = bidi_class(label[0]);
  if (first != kL && first != kR && first != kAL) return false;
  // Trailing nonspacing marks are skipped, so the last character before them decides whether the
  // ending is allowed.
  std::size_t end = label.size();
  while (end > 0 && bidi_class(label[end - 1]) == kNSM) --end;
  if (end == 0) return false;
  auto last = bidi_class(label[end - 1]);
  if (first == kL) {
    for (char32_t c : label) {
      auto b = bidi_class(c);
      if (b != kL && b != kEN && b != kES && b != kCS && b != kET && b != kON && b != kBN && b != kNSM) return false;
    }
    return last == kL || last == kEN;
  }
  // A right-to-left label may hold European or Arabic digits but not both.
  bool en = false, an = false;
  for (char32_t c : label) {
    auto b = bidi_class(c);
    if (b == kL || b == kOtherBidi) return false;
    en = en || b == kEN;
    an = an || b == kAN;
  }
  if (en && an) return false;
  return last == kR || last == kAL || last == kEN || last == kAN;
}

bool label_valid(const std::u32string& label, bool from_punycode) {
  if (from_punycode) {
    // A decoded label has bypassed the mapping and normalization of the caller, so it must already
    // be in NFC and may not carry another "xn--" prefix.
    if (nfc(label) != label) return false;
    if (label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-') return false;
  }
  if (!label.empty() && is_mark(label[0])) return false;
  for (char32_t c : label) {
    if (c == '.') return false;
    auto s = idna_entry(c).status;
    // Characters that would still be mapped or ignored fail too, so a decoded label must already
    // hold the mapped form.
    if (s != kValid && s != kDeviation) return false;
  }
  return joiners_allowed(label);
}

bool is_bidi_domain(const std::vector<std::u32string>& labels) {
  for (const auto& l : labels)
    for (char32_t c : l) {
      auto b = bidi_class(c);
      // European digits alone do not make a name bidirectional.
      if (b == kR || b == kAL || b == kAN) return true;
    }
  return false;
}

}  // namespace

std::optional<std::string> idna_to_ascii(std::string_view domain) {
  auto decoded = decode_utf8(domain);
  if (!decoded) return std::nullopt;
  std::u32string mapped;
  for (char32_t c : *decoded) {
    // A four-byte sequence can decode to as much as 0x1FFFFF, and idna_entry() cannot take values
    // beyond Unicode.
    if (c > 0x10FFFF) return std::nullopt;
    const IdnaEntry& e = idna_entry(c);
    switch (e.status) {
      case kValid:
      // Deviation characters stay as they are instead of being replaced.
      case kDeviation: mapped += c; break;
      case kIgnored: break;
      case kMapped: mapped.append(kIdnaPool + e.map_at, e.map_len); break;
      default: return std::nullopt;
    }
  }
  std::u32string normal = nfc(mapped);

  std::vector<std::u32string> labels;
  std::size_t start = 0;
  // Running to i == size pushes the last label as well. "a.b." gives "a", "b" and an empty label,
  // and empty input gives one empty label.
  for (std::size_t i = 0; i <= normal.size(); ++i) {
    if (i == normal.size() || normal[i] == '.') {
      labels.push_back(normal.substr(start, i - start));
      start = i + 1;
    }
  }
  // An "xn--" label that decodes to a valid label is kept as written (lower-cased by the
  // mapping), not encoded again.
  std::vector<std::string> kept(labels.size());
  for (std::size_t li = 0; li < labels.size(); ++li) {
    auto& label = labels[li];
    bool punycode = label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-';
    if (punycode) {
      std::string ascii;
      for (char32_t c : label) {
        if (c >= 0x80) return std::nullopt;
        ascii += static_cast<char>(c);
      }
      auto unicode = punycode_decode(std::string_view(ascii).substr(4));
      if (!unicode || unicode->empty()) return std::nullopt;
      // A label that decodes to plain ASCII, such as "xn--abc-", needed no encoding and is
      // refused.
      if (std::all_of(unicode->begin(), unicode->end(), [](char32_t c) { return c < 0x80; })) return std::nullopt;
      kept[li] = std::move(ascii);
      // From here on the checks see the Unicode text; the non-empty kept entry tells the output
      // loop to use the ASCII spelling.
      label = std::move(*unicode);
    }
    if (!label_valid(label, punycode)) return std::nullopt;
  }
  if (is_bidi_domain(labels))
    for (const auto& label : labels)
      if (!bidi_rule(label)) return std::nullopt;

  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    const auto& label = labels[i];
    if (!kept[i].empty()) {
      out += kept[i];
    } else if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
      for (char32_t c : label) out += static_cast<char>(c);
    } else {
      auto encoded = punycode_encode(label);
      if (!encoded) return std::nullopt;
      out += "xn--" + *encoded;
    }
  }
  return out;
}

}  // namespace qel
