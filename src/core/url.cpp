#include "core/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qel {
namespace {

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent, kForm };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    case EncodeSet::kComponent:
      return in_set(c, EncodeSet::kUserinfo) || c == '$' || c == '%' || c == '&' || c == '+' ||
             c == ',';
    case EncodeSet::kForm:
      return in_set(c, EncodeSet::kComponent) || c == '!' || c == '\'' || c == '(' ||
             c == ')' || c == '~';
  }
  return false;
}

void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static const char* kHex = "0123456789ABCDEF";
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

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() &&
        is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 2])));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Replaces invalid UTF-8 with U+FFFD.
std::string utf8_sanitise(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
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
    bool good = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; good && k < len; ++k) {
      auto d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (good) {
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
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
        while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80 &&
               len-- > 1)
          ++i;
      }
    }
  }
  return out;
}

// ---- hosts ------------------------------------------------------------------------------

bool forbidden_host_cp(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
bool forbidden_domain_cp(unsigned char c) {
  return forbidden_host_cp(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int n = at(p) - '0';
          if (ipv4 == -1)
            ipv4 = n;
          else if (ipv4 == 0)
            return std::nullopt;
          else
            ipv4 = ipv4 * 10 + n;
          if (ipv4 > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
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
  if (s.empty()) return std::nullopt;
  int radix = 10;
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
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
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

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(),
                       [](char c) { return is_hex(static_cast<unsigned char>(c)); });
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

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  if (ascii) {
    lowered.reserve(domain.size());
    for (char c : domain) lowered += lower(c);
    bool punycode = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
    if (!punycode) return lowered;
  }
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(ascii ? lowered.c_str() : domain.c_str(), &out,
                            IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) {
    if (out) idn2_free(out);
    // An already-ASCII punycode label that libidn2 will not round-trip: keep it lower-cased.
    if (ascii) return lowered;
    return std::nullopt;
  }
  std::string result(out);
  idn2_free(out);
  for (char& c : result) c = lower(c);
  return result;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_cp(c)) return std::nullopt;
    std::string out;
    encode_into(out, input, EncodeSet::kC0);
    return out;
  }
  if (input.empty()) return std::nullopt;
  std::string domain = utf8_sanitise(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_cp(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Appends the segments of `input` (a path without query/fragment) onto `path`.
void parse_path_into(std::vector<std::string>& path, std::string_view input, bool special) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    bool sep = i == input.size() || input[i] == '/' || (special && input[i] == '\\');
    if (!sep) continue;
    std::string_view seg = input.substr(start, i - start);
    bool last = i == input.size();
    if (double_dot(seg)) {
      if (!path.empty()) path.pop_back();
      if (last) path.emplace_back();
    } else if (single_dot(seg)) {
      if (last) path.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, EncodeSet::kPath);
      path.push_back(std::move(enc));
    }
    start = i + 1;
  }
}

struct Parsed {
  Url url;
  std::vector<std::string> segments;
};

std::string trim_and_strip(std::string_view input) {
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  return out;
}

std::vector<std::string> split_path(const Url& u) {
  std::vector<std::string> segs;
  if (u.opaque_path || u.path.empty()) return segs;
  std::string_view p = u.path;
  if (p.front() == '/') p.remove_prefix(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      segs.emplace_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return segs;
}

// Parses "[userinfo@]host[:port]" into `url`. False on failure.
bool parse_authority(std::string_view auth, Url& url, bool special) {
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    auto colon = info.find(':');
    std::string_view user = info.substr(0, colon);
    url.username.clear();
    url.password.clear();
    encode_into(url.username, user, EncodeSet::kUserinfo);
    if (colon != std::string_view::npos)
      encode_into(url.password, info.substr(colon + 1), EncodeSet::kUserinfo);
    if (auth.empty()) return false;
  }
  // Port: after the last ':' that is outside brackets.
  std::string_view host_text = auth;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    if (auth[i] == ':' && !in_brackets) {
      host_text = auth.substr(0, i);
      port_text = auth.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) {
    if (special || (at != std::string_view::npos) || port_text) return false;
    url.host = "";
    return true;
  }
  auto host = parse_host(host_text, special);
  if (!host) return false;
  url.host = *host;
  url.port.reset();
  if (port_text && !port_text->empty()) {
    std::uint32_t v = 0;
    for (char c : *port_text) {
      if (!is_digit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return false;
    }
    if (static_cast<int>(v) != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(v);
  }
  return true;
}

// Splits off "?query" and "#fragment" from `rest` (already the part after the authority).
void take_query_fragment(std::string_view& rest, Url& url) {
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string();
    encode_into(*url.fragment, rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string();
    encode_into(*url.query, rest.substr(q + 1),
                url.is_special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    rest = rest.substr(0, q);
  }
}

std::string join_path(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    out += '/';
    out += s;
  }
  return out;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  int d = default_port(scheme);
  return d < 0 ? 0 : static_cast<std::uint16_t>(d);
}

std::string Url::host_port() const {
  std::string out = host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::path_and_query() const {
  std::string out = path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp")
    return scheme + "://" + host_port();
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
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  std::string input = trim_and_strip(raw);
  std::string_view in = input;
  Url url;

  // Scheme.
  std::size_t i = 0;
  bool has_scheme = false;
  if (!in.empty() && is_alpha(static_cast<unsigned char>(in[0]))) {
    i = 1;
    while (i < in.size() && (is_alpha(static_cast<unsigned char>(in[i])) ||
                             is_digit(static_cast<unsigned char>(in[i])) || in[i] == '+' ||
                             in[i] == '-' || in[i] == '.'))
      ++i;
    if (i < in.size() && in[i] == ':') has_scheme = true;
  }

  std::vector<std::string> segs;
  std::string_view rest;
  auto finish = [&](std::string_view path_part) -> std::optional<Url> {
    if (path_part.empty() && !url.is_special()) {
      url.path = join_path(segs);  // "foo://h" keeps an empty path
      return url;
    }
    if (!path_part.empty() && is_slash(path_part[0], url.is_special())) path_part.remove_prefix(1);
    parse_path_into(segs, path_part, url.is_special());
    url.path = join_path(segs);
    if (url.is_special() && url.path.empty()) url.path = "/";
    return url;
  };

  if (has_scheme) {
    for (std::size_t k = 0; k < i; ++k) url.scheme += lower(in[k]);
    rest = in.substr(i + 1);
    bool special = url.is_special();
    if (special && base && base->scheme == url.scheme && url.scheme != "file" &&
        !(rest.size() >= 1 && is_slash(rest[0], true))) {
      // "https:foo" against an https base: relative.
      Url b = *base;
      b.fragment.reset();
      in = rest;
      base = &b;
      // fall through to relative handling below with this base
      url = Url{};
      url.scheme = b.scheme;
      url.username = b.username;
      url.password = b.password;
      url.host = b.host;
      url.port = b.port;
      take_query_fragment(in, url);
      if (in.empty()) {
        url.path = b.path;
        if (!url.query) url.query = b.query;
        return url;
      }
      segs = split_path(b);
      if (!segs.empty()) segs.pop_back();
      return finish(in);
    }
    if (special) {
      if (url.scheme == "file") {
        // file: — host only after "//"; keep it simple: empty or a parsed host.
        std::size_t s = 0;
        while (s < rest.size() && is_slash(rest[s], true)) ++s;
        if (s >= 2) {
          std::string_view after = rest.substr(2);
          std::size_t end = 0;
          while (end < after.size() && !is_slash(after[end], true) && after[end] != '?' &&
                 after[end] != '#')
            ++end;
          std::string_view h = after.substr(0, end);
          if (h.empty() || h == "localhost" || h == "LOCALHOST") {
            url.host = "";
          } else {
            auto host = parse_host(h, true);
            if (!host) return std::nullopt;
            url.host = *host == "localhost" ? "" : *host;
          }
          rest = after.substr(end);
        } else {
          url.host = "";
        }
        take_query_fragment(rest, url);
        return finish(rest);
      }
      // Skip any slashes and backslashes before the authority.
      std::size_t s = 0;
      while (s < rest.size() && is_slash(rest[s], true)) ++s;
      rest = rest.substr(s);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end], true) && rest[end] != '?' &&
             rest[end] != '#')
        ++end;
      if (!parse_authority(rest.substr(0, end), url, true)) return std::nullopt;
      rest = rest.substr(end);
      take_query_fragment(rest, url);
      return finish(rest);
    }
    // Non-special scheme.
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
      rest = rest.substr(2);
      std::size_t end = 0;
      while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
      if (!parse_authority(rest.substr(0, end), url, false)) return std::nullopt;
      rest = rest.substr(end);
      take_query_fragment(rest, url);
      return finish(rest);
    }
    if (!rest.empty() && rest[0] == '/') {
      take_query_fragment(rest, url);
      return finish(rest);
    }
    // Opaque path.
    take_query_fragment(rest, url);
    url.opaque_path = true;
    encode_into(url.path, rest, EncodeSet::kC0);
    return url;
  }

  // No scheme: relative to the base.
  if (!base) return std::nullopt;
  if (base->opaque_path) {
    if (in.empty() || in[0] != '#') return std::nullopt;
    url = *base;
    url.fragment = std::string();
    encode_into(*url.fragment, in.substr(1), EncodeSet::kFragment);
    return url;
  }
  url.scheme = base->scheme;
  bool special = url.is_special();
  if (in.size() >= 2 && is_slash(in[0], special) && is_slash(in[1], special)) {
    // Scheme-relative: a new authority.
    if (url.scheme == "file") return parse_url(url.scheme + ":" + std::string(in), nullptr);
    rest = in.substr(2);
    if (special) {
      std::size_t s = 0;
      while (s < rest.size() && is_slash(rest[s], true)) ++s;
      rest = rest.substr(s);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' &&
           rest[end] != '#')
      ++end;
    if (!parse_authority(rest.substr(0, end), url, special)) return std::nullopt;
    rest = rest.substr(end);
    take_query_fragment(rest, url);
    return finish(rest);
  }
  url.username = base->username;
  url.password = base->password;
  url.host = base->host;
  url.port = base->port;
  rest = in;
  take_query_fragment(rest, url);
  if (!rest.empty() && is_slash(rest[0], special)) return finish(rest);
  if (rest.empty()) {
    url.path = base->path;
    if (!url.query) url.query = base->query;
    return url;
  }
  segs = split_path(*base);
  if (!segs.empty()) segs.pop_back();
  return finish(rest);
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i != query.size() && query[i] != '&') continue;
    std::string_view seq = query.substr(start, i - start);
    start = i + 1;
    if (seq.empty()) continue;
    auto eq = seq.find('=');
    std::string name(seq.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(utf8_sanitise(percent_decode(name)), utf8_sanitise(percent_decode(value)));
  }
  return out;
}

}  // namespace qel
