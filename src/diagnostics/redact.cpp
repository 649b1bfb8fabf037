#include "diagnostics/redact.hpp"

#include <array>

#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace {

constexpr std::string_view kLineMark = "[敏感信息已隐藏]";
constexpr std::string_view kIdMark = "[长标识已隐藏]";
constexpr std::string_view kMachineMark = "[本机]";
constexpr std::string_view kKeyMark = "[密钥已隐藏]";
constexpr std::string_view kBearer = "bearer ";
constexpr std::string_view kDigestWord = "sha256";
constexpr std::string_view kKeyPrefix = "sk-";
constexpr std::array<std::string_view, 14> kKeywords = {
    "password", "passwd", "private_key", "public_key", "apikey", "api_key", "authkey",
    "auth_key", "token",  "secret",      "authorization", "cookie", "验证码", "密码"};

// Decodes one UTF-8 character at i; an invalid byte counts as one opaque character.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    len = 2;
    return ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      len = 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      len = 4;
      return c;
    }
  }
  len = 1;
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool keyword_rule(std::string_view lower) {
  for (std::string_view kw : kKeywords) {
    for (std::size_t pos = lower.find(kw); pos != std::string_view::npos; pos = lower.find(kw, pos + 1)) {
      std::size_t i = pos + kw.size();
      while (i < lower.size()) {
        std::size_t len = 1;
        char32_t c = decode_at(lower, i, len);
        if (c == '"' || c == '\'' || is_white_space(c)) {
          i += len;
          continue;
        }
        if (c == ':' || c == '=') return true;
        break;
      }
    }
  }
  return false;
}

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}
bool is_key_char(char c) { return is_id_char(c) && c != '.'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

bool hidden_identifier(std::string_view id, bool line_has_digest_word) {
  if (id.size() < 24) return false;
  std::string_view tail = id.substr(id.size() - 4);
  if (tail == ".zip" || tail == ".log" || tail == ".exe") return false;
  if (id.size() == 64 && line_has_digest_word) {
    bool all_hex = true;
    for (char c : id) all_hex = all_hex && is_hex(c);
    if (all_hex) return false;
  }
  bool digit = false, alpha = false;
  for (char c : id) {
    digit = digit || is_digit(c);
    alpha = alpha || is_alpha(c);
  }
  return digit && alpha;
}

std::string redact_line(std::string_view line, const RedactMachine& machine) {
  const std::string lower = lower_for_word_tests(line);
  if (lower.find(kBearer) != std::string::npos) return std::string(kLineMark);
  if (keyword_rule(lower)) return std::string(kLineMark);

  std::string work(line);
  const bool digest_word = lower.find(kDigestWord) != std::string::npos;
  for (std::size_t i = 0; i < line.size();) {
    if (!is_id_char(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && is_id_char(line[j])) ++j;
    std::string_view id = line.substr(i, j - i);
    if (hidden_identifier(id, digest_word)) replace_all(work, id, kIdMark);
    i = j;
  }

  for (const auto& value : {machine.profile, machine.computer}) {
    if (value && value->size() >= 3 && is_valid_utf8(*value)) replace_all(work, *value, kMachineMark);
  }

  for (std::size_t pos = work.find(kKeyPrefix); pos != std::string::npos; pos = work.find(kKeyPrefix)) {
    std::size_t end = pos;
    while (end < work.size() && is_key_char(work[end])) ++end;
    work.replace(pos, end - pos, kKeyMark);
  }
  return work;
}

template <class PerLine>
void for_each_line(std::string_view text, PerLine&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    fn(text.substr(start, end - start));
    start = lf + 1;
  }
}

}  // namespace

RedactMachine current_machine() {
  RedactMachine m;
  m.profile = platform::env_var("HOME");
  m.computer = platform::host_name();
  return m;
}

std::vector<std::string> redact_secret_lines(std::string_view text, const RedactMachine& machine) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) { out.push_back(redact_line(line, machine)); });
  return out;
}

std::vector<std::string> redact_secret_lines(std::string_view text) {
  std::vector<std::string> out;
  // The machine values are read again for every line.
  for_each_line(text, [&](std::string_view line) { out.push_back(redact_line(line, current_machine())); });
  return out;
}

std::string redact_secrets(std::string_view text, const RedactMachine& machine) {
  std::string out;
  for (const auto& line : redact_secret_lines(text, machine)) out.append(line).push_back('\n');
  return out;
}

std::string redact_secrets(std::string_view text) {
  std::string out;
  for (const auto& line : redact_secret_lines(text)) out.append(line).push_back('\n');
  return out;
}

namespace {

std::string trim_trailing_white_space(std::string s) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_white_space(c)) keep = i;
  }
  s.resize(keep);
  return s;
}

}  // namespace

// The lower-cased copy only ever serves substring tests against ASCII and CJK words,
// white space, quotes and ASCII signs. Of the full lower-case mapping, only A–Z, KELVIN SIGN
// (to "k") and CAPITAL I WITH DOT ABOVE (to "i" + combining dot) can produce one of those;
// every other cased letter maps between letters that none of the tests can match, so
// leaving them as they are gives the same outcome as the full mapping.
std::string lower_for_word_tests(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    std::size_t len = 1;
    char32_t c = decode_at(line, i, len);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0x212A) {
      out.push_back('k');
    } else if (c == 0x0130) {
      out += "i\xCC\x87";
    } else {
      out.append(line.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string redact_secrets_trimmed(std::string_view text) {
  return trim_trailing_white_space(redact_secrets(text));
}

void redact_json_strings(nlohmann::json& value) {
  if (value.is_string()) {
    value = redact_secrets_trimmed(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) redact_json_strings(item);
  }
}

}  // namespace qel
