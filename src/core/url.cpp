/*
 * Parses URL text into its parts and writes them back out, following the URL Standard's basic
 * parser. parse_url cleans the text and hands it to run_parser, a state machine that fills a
 * Record whose path is a list of segments; url_of then joins these into the public Url, and
 * record_of takes a base Url the other way. Hosts take a path of their own through parse_host,
 * which picks IPv6, opaque text, IPv4 or a domain name. The Url methods build their strings from
 * the stored parts, which the parser has already encoded, so they encode nothing again. Parsing
 * state is kept in locals, so calls do not affect each other.
 */
#include "core/url.hpp"

#include "core/idna.hpp"
#include "core/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qel {
namespace {

// The -1 for other schemes can never equal a parsed port (0 to 65535), so kPort keeps whatever
// port such a URL names.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// The comparison is exact, so the scheme must already be lower case; kScheme lowers it while
// collecting. "file" counts as special although it has no default port.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Which characters get percent-encoded in each part of a URL. From kQuery the sets grow by
// inclusion through kPath, kUserinfo, kComponent and kForm, so a change to one carries into those
// built on it; kFragment stands apart.
enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent, kForm };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and the bytes of multi-byte characters belong to every set. This lets callers
  // encode byte by byte: U+00E9, stored as C3 A9, becomes "%C3%A9".
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0: return false;
    case EncodeSet::kFragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery: return in_set(c, EncodeSet::kQuery) || c == '\'';
    // '%' is in neither this set nor kUserinfo, so escapes already in the input survive; "%2e"
    // does not turn into "%252e".
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
    case EncodeSet::kComponent:
      return in_set(c, EncodeSet::kUserinfo) || c == '$' || c == '%' || c == '&' || c == '+' || c == ',';
    case EncodeSet::kForm:
      return in_set(c, EncodeSet::kComponent) || c == '!' || c == '\'' || c == '(' || c == ')' || c == '~';
  }
  return false;
}

void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static const char* kHex = "0123456789ABCDEF";
  // The loop variable is unsigned because a negative char would fail the range test in in_set and
  // index before the start of kHex.
  for (unsigned char c : in) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Replaces invalid UTF-8 with U+FFFD.
std::string utf8_sanitise(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // Stays 0 for a byte that cannot begin a character (80 to C1, F5 to FF), which makes `good`
    // false below.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // The length is tested first, so the loop never reads past the end when the text stops inside
    // a character.
    bool good = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; good && k < len; ++k) {
      auto d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (good) {
      // Overlong forms, surrogates and values above 10FFFF have well-formed bytes but are no
      // characters. E0 80 AF, for example, gives 2F, which is below 0x800 and so refused.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        good = false;
    }
    if (good) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip one byte, plus any continuation bytes of a truncated sequence.
      ++i;
      if (len != 0) {
        while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80 && len-- > 1) ++i;
      }
    }
  }
  return out;
}

// ---- hosts ------------------------------------------------------------------------------

bool forbidden_host_cp(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Applied after percent-decoding, so a '%' still present here is an error: "%2541" is decoded once
// to "%41" and then refused.
bool forbidden_domain_cp(unsigned char c) { return forbidden_host_cp(c) || (c <= 0x1F) || c == '%' || c == 0x7F; }

// Takes the text between the brackets and returns the address in its shortest form, brackets
// included: "1:0:0:0:0:0:0:2" gives "[1::2]". `piece` is the next of the eight 16-bit slots to
// fill, and `compress` the slot index noted at "::", or -1 when none was seen.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    // A leading colon is valid only as part of "::". That pair stands for at least one zero piece,
    // hence the step of `piece`.
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // Each piece consumes the colon after it, so a colon found here is the second of a "::".
      // Only one is allowed, since two would leave the lengths of the gaps open.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    int value = 0, length = 0;
    // Four hex digits at most keep the value within 16 bits; a fifth digit is neither '.' nor ':'
    // and fails further down.
    while (length < 4 && at(p) != -1 && is_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The dotted tail fills two pieces, so it can begin at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int n = at(p) - '0';
          // A zero followed by another digit is refused, so "01" fails while "0" and "10" pass.
          if (ipv4 == -1) ipv4 = n;
          else if (ipv4 == 0) return std::nullopt;
          else ipv4 = ipv4 * 10 + n;
          if (ipv4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 1 and 2 give 0x0102. That is why `piece` moves on
        // after the second and the fourth number.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that never comes; "1::" does not get here,
      // because its second colon is taken at the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Pieces written after "::" are moved to the end, and the zeros there take their place. For
    // "::1", `piece` is 2 and `compress` 1, so one swap carries the 1 from index 1 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and starting `best_len` at 1 leaves
    // a lone zero piece written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // a run at the start has to write both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Parses one IPv4 part; nullopt = failure.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part, such as the middle of "1..2", is an error, unlike the bare prefix "0x", which
  // counts as zero below.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix selects the base: "0x10" is 16, "010" is 8 and "10" is 10. A plain "0" is too short
  // for either prefix and is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16) {
      d = hex_digit_value(ch);
      if (d < 0) return std::nullopt;
    } else if (radix == 10) {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
    } else {
      if (c < '0' || c > '7') return std::nullopt;
      d = c - '0';
    }
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate; anything this big fails later
  }
  return v;
}

// Gives at least one part even for empty text, and callers rely on that when they use parts.back()
// unchecked. A trailing dot yields an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether the host must be an IPv4 address. Only the last label counts, apart from one
// trailing dot, so "a.1" is sent to parse_ipv4 and fails there instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return is_hex_digit(c); });
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    std::uint64_t m = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) m *= 256;
    ipv4 += nums[i] * m;
  }
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// The standard's domain to ASCII: names that are ASCII and hold no "xn--" label are only
// lower-cased; the rest go through IDNA.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lowered;
    lowered.reserve(domain.size());
    for (char c : domain) lowered += ascii_lower(c);
    bool punycode = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
    if (!punycode) return lowered;
  }
  return idna_to_ascii(domain);
}

// `opaque` for the hosts of non-special schemes, which are kept as written.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, since its last character is not ']'; the size() - 2 below
    // therefore cannot wrap around.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (unsigned char c : input)
      if (forbidden_host_cp(c)) return std::nullopt;
    std::string out;
    // An opaque host is neither decoded nor lower-cased. It may also be empty, which gives an
    // empty host and not a failure.
    encode_into(out, input, EncodeSet::kC0);
    return out;
  }
  if (input.empty()) return std::nullopt;
  // Decoding comes before the checks so that escaped characters are judged like plain ones:
  // "a%2Fb" becomes "a/b" and is refused for its slash.
  std::string domain = utf8_sanitise(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_cp(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- the parser -------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// Only the colon form is normalised; kPath turns "C|" into "C:" before storing it as the first
// segment of a file URL.
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// "C:", "C|", "C:/x", "C|?q": a drive letter followed by the end or by a separator.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The escaped spellings count as dots too. Path text keeps its escapes, so without them "%2e"
// would stay as an ordinary segment.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  // The shortest match is ".." and the longest "%2e%2e", so a longer segment is turned away before
  // a copy is made.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += ascii_lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Leading and trailing C0 controls and spaces go, and so does every tab and newline; text
// that is not UTF-8 is read with U+FFFD in place of each bad sequence.
std::string clean_input(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  return utf8_sanitise(out);
}

// The parser's working form of a URL. The path is a list of segments so that ".." can drop one:
// "/a/" is held as "a" and an empty segment. When `has_opaque_path` is set, the text in
// `opaque_path` is the path instead.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::string opaque_path;
  bool has_opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return special_scheme(scheme); }
  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// Undoes url_of so that relative text can build on the base's segments.
Record record_of(const Url& u) {
  Record r;
  r.scheme = u.scheme;
  r.username = u.username;
  r.password = u.password;
  r.host = u.host;
  r.port = u.port;
  r.query = u.query;
  r.fragment = u.fragment;
  if (u.opaque_path) {
    r.has_opaque_path = true;
    r.opaque_path = u.path;
  } else if (!u.path.empty()) {
    // The first slash is skipped because url_of writes one before each segment. "/a/b" gives two
    // segments, "/" a single empty one, and an empty path none.
    std::string_view p = std::string_view(u.path).substr(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
      if (i == p.size() || p[i] == '/') {
        r.path.emplace_back(p.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return r;
}

// Consumes the record, whose strings are moved out. No segments give an empty path, and one empty
// segment gives "/".
Url url_of(Record&& r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  u.password = std::move(r.password);
  u.host = std::move(r.host);
  u.port = r.port;
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  u.opaque_path = r.has_opaque_path;
  if (r.has_opaque_path) {
    u.path = std::move(r.opaque_path);
  } else {
    for (const auto& s : r.path) {
      u.path += '/';
      u.path += s;
    }
  }
  return u;
}

// Where the parser stands in the text. A state that finds a character belonging to the next one
// switches state and steps back with --p, so that the next state reads the same character again.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment
};

// The standard's basic URL parser, read byte by byte: every decision is on an ASCII
// character, and what is not ASCII is copied or percent-encoded as UTF-8.
std::optional<Url> run_parser(const std::string& input, const Url* base_url) {
  std::optional<Record> base;
  // The base is broken into segments once, up front. The relative and file states read `base`
  // without a test, or test its scheme first, because kNoScheme and kScheme lead to the relative
  // ones only when a base exists.
  if (base_url) base = record_of(*base_url);
  Record url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Signed, because `p` drops to -1 when a state steps back from the first character or kScheme
  // starts over.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  constexpr int kEof = -1;

  for (std::ptrdiff_t p = 0;; ++p) {
    // The end of the text is handled as a character of its own, outside the byte range, so each
    // state can finish its part there.
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    auto remaining = [&]() -> std::string_view {
      return p + 1 < n ? std::string_view(input).substr(p + 1) : std::string_view();
    };
    // Computed before the switch, so it still reflects the old scheme in a state that changes it;
    // kRelative therefore calls url.special() afresh.
    const bool special = url.special();
    const bool slash = c == '/' || (special && c == '\\');

    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // Cancels the loop's ++p, so kNoScheme sees this same character.
          --p;
        }
        break;

      case State::kScheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::kPathOrAuthority;
            // Steps over the slash just seen, so the next state looks at the character after it.
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // The letters were not a scheme after all, as in "a/b", so reading starts again from the
          // first character.
          p = -1;
        }
        break;

      case State::kNoScheme:
        // Text without a scheme needs a base, and a base with an opaque path has no segments to
        // resolve against; "#x" is all that "mailto:a" accepts.
        if (!base || (base->has_opaque_path && c != '#')) return std::nullopt;
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::kFragment;
        } else {
          state = base->scheme != "file" ? State::kRelative : State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // The base's last segment gives way to the new text: "b" against "/a/x" gives "/a/b".
            url.shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A single slash keeps the base's user info, host and port but not its path or query, so
          // "/b" starts from the root.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') ++p;
        else --p;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the user info and is put back in escaped form:
          // "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first colon separates name from password. Later ones are encoded, so
            // "u:p:q@h" has the password "p%3Aq".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, std::string_view(&ch, 1),
                        EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // What was collected since the last '@' is host and port, not user info. Reading returns
          // to its first character; the extra 1 makes up for the loop's ++p.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kHost:
        // Colons inside brackets are part of an IPv6 address; only one outside them begins the
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPort:
        if (c != kEof && is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits cannot overflow. Leading zeros do
              // no harm: "00080" is 80.
              if (port > 65535) return std::nullopt;
            }
            if (static_cast<int>(port) == default_port(url.scheme)) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // A drive letter starts a new path, so the base's segments are dropped; other text
            // replaces only the last one.
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p))) url.shorten_path();
            else url.path.clear();
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(p < n ? std::string_view(input).substr(p) : std::string_view()) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host = "";
            url.host = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            url.shorten_path();
            // A closing ".." or "." leaves an empty segment so that the path still ends with a
            // slash: "/a/b/.." becomes "/a/".
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // The path set does not encode '|', so "C|" arrives here unchanged and can be
            // recognised.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          }
        } else {
          char ch = static_cast<char>(c);
          encode_into(buffer, std::string_view(&ch, 1), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (c == ' ' && !remaining().empty() && (remaining()[0] == '?' || remaining()[0] == '#')) {
          url.opaque_path += "%20";  // a space the query or fragment would otherwise end with
        } else if (c != kEof) {
          char ch = static_cast<char>(c);
          encode_into(url.opaque_path, std::string_view(&ch, 1), EncodeSet::kC0);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // The query is encoded in one go at its end. Special schemes also encode the apostrophe,
          // so "it's" becomes "it%27s". Each state that leads here has set url.query first, which
          // this dereference needs.
          encode_into(*url.query, buffer, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          char ch = static_cast<char>(c);
          encode_into(*url.fragment, std::string_view(&ch, 1), EncodeSet::kFragment);
        }
        break;
    }
    if (c == kEof && p >= n) break;  // a state that went back reads on
  }
  return url_of(std::move(url));
}
}  // namespace

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is. Decoded bytes are not looked at
    // again, so "%2541" gives "%41".
    if (in[i] == '%' && i + 2 < in.size() && is_hex_digit(in[i + 1]) && is_hex_digit(in[i + 2])) {
      out += static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool Url::is_special() const { return special_scheme(scheme); }

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  int d = default_port(scheme);
  // 0 stands for no known port, as with "file" and unknown schemes.
  return d < 0 ? 0 : static_cast<std::uint16_t>(d);
}

std::string Url::host_port() const {
  std::string out = host.value_or("");
  // A default port never appears here for a parsed URL, since the parser has already dropped it.
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::path_and_query() const {
  std::string out = path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return scheme + "://" + host_port();
  if (scheme == "blob") {
    // A blob URL has the origin of the web URL it was made for.
    auto inner = parse_url(path);
    // The inner URL must be http or https, so the recursion ends after one step; other blob URLs
    // fall through to "null".
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
  }
  return "null";
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_port();
  } else if (!opaque_path && path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path that begins with "//" would be read back as an authority. The added
    // "/." prevents that, and the parser removes it again as a dot segment.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view raw, const Url* base) { return run_parser(clean_input(raw), base); }

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    // The end of the text closes the last pair just as '&' does. Repeated names are all kept, in
    // their order.
    if (i != query.size() && query[i] != '&') continue;
    std::string_view seq = query.substr(start, i - start);
    start = i + 1;
    if (seq.empty()) continue;
    auto eq = seq.find('=');
    std::string name(seq.substr(0, eq));
    // A pair without '=' is all name with an empty value; further '=' signs belong to the value,
    // so "a=b=c" gives "b=c".
    std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
    // Plus signs are replaced before decoding, so an escaped "%2B" still yields a real plus.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(utf8_sanitise(percent_decode(name)), utf8_sanitise(percent_decode(value)));
  }
  return out;
}

}  // namespace qel
