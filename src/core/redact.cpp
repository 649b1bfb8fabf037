#include "core/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/env.hpp"
#include "platform/utf8.hpp"
#include "core/ascii.hpp"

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
    "password", "passwd", "private_key", "public_key",    "apikey", "api_key", "authkey",
    "auth_key", "token",  "secret",      "authorization", "cookie", "验证码",  "密码"};

// Decodes one UTF-8 character at i; an invalid byte counts as one opaque character.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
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
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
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
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}
bool is_key_char(char c) { return is_id_char(c) && c != '.'; }
bool is_digit_char(char c) { return c >= '0' && c <= '9'; }
bool is_alpha_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool hidden_identifier(std::string_view id, bool line_has_digest_word) {
  if (id.size() < 24) return false;
  std::string_view tail = id.substr(id.size() - 4);
  if (tail == ".zip" || tail == ".log" || tail == ".exe") return false;
  if (line_has_digest_word && is_hex_text(id, 64)) return false;
  bool digit = false, alpha = false;
  for (char c : id) {
    digit = digit || is_digit_char(c);
    alpha = alpha || is_alpha_char(c);
  }
  return digit && alpha;
}

bool has_digit_and_letter(std::string_view id) {
  bool digit = false, alpha = false;
  for (char c : id) {
    digit = digit || is_digit_char(c);
    alpha = alpha || is_alpha_char(c);
  }
  return digit && alpha;
}

constexpr std::size_t kMinHidden = 24;
// No file name is longer: on a line with hidden identifiers, a run past this length that
// holds a digit and a letter is hidden whole, so the search for hidden identifiers inside
// runs stays bounded per run.
constexpr std::size_t kLongestSearchedRun = 256;
constexpr std::uint64_t kHashBase = 1099511628211ull;
constexpr std::size_t kNoLimit = std::string::npos;

// The hidden identifiers of one line, each with the turn in which the line hides it (the
// order of first appearance). A line mostly holds one or two: those are looked up and searched
// for directly; past a few, a table and a rolling hash find them inside longer runs.
class HiddenIds {
 public:
  void add(std::string_view id) {
    if (turn(id)) return;
    ids_.push_back(id);
    if (ids_.size() == kFewIds + 1) {
      for (std::size_t t = 0; t < ids_.size(); ++t) index(ids_[t], t);
    } else if (ids_.size() > kFewIds) {
      index(id, ids_.size() - 1);
    }
  }
  bool empty() const { return ids_.empty(); }
  std::optional<std::size_t> turn(std::string_view id) const {
    if (ids_.size() <= kFewIds) {
      for (std::size_t t = 0; t < ids_.size(); ++t)
        if (ids_[t] == id) return t;
      return std::nullopt;
    }
    auto it = turn_.find(id);
    if (it == turn_.end()) return std::nullopt;
    return it->second;
  }

  // Every (start, length, turn) of a hidden identifier inside `run`.
  struct Match {
    std::size_t start, length, turn;
  };
  std::vector<Match> matches_in(std::string_view run) const {
    std::vector<Match> out;
    if (ids_.size() <= kFewIds) {
      for (std::size_t t = 0; t < ids_.size(); ++t)
        for (std::size_t s = run.find(ids_[t]); s != std::string_view::npos; s = run.find(ids_[t], s + 1))
          out.push_back({s, ids_[t].size(), t});
      return out;
    }
    std::vector<std::uint64_t> prefix(run.size() + 1, 0), power(run.size() + 1, 1);
    for (std::size_t i = 0; i < run.size(); ++i) {
      prefix[i + 1] = prefix[i] * kHashBase + static_cast<unsigned char>(run[i]);
      power[i + 1] = power[i] * kHashBase;
    }
    for (std::size_t len : lengths_) {
      if (len > run.size()) break;
      for (std::size_t s = 0; s + len <= run.size(); ++s) {
        const std::uint64_t h = mix(prefix[s + len] - prefix[s] * power[len], len);
        if (!hashes_.count(h)) continue;
        if (auto t = turn(run.substr(s, len))) out.push_back({s, len, *t});
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kFewIds = 4;
  void index(std::string_view id, std::size_t t) {
    turn_.emplace(id, t);
    if (id.size() <= kLongestSearchedRun) {
      hashes_.insert(hash_of(id));
      lengths_.insert(id.size());
    }
  }
  static std::uint64_t mix(std::uint64_t h, std::size_t len) { return h ^ (static_cast<std::uint64_t>(len) << 56); }
  static std::uint64_t hash_of(std::string_view id) {
    std::uint64_t h = 0;
    for (char c : id) h = h * kHashBase + static_cast<unsigned char>(c);
    return mix(h, id.size());
  }
  std::vector<std::string_view> ids_;  // in turn order
  std::unordered_map<std::string_view, std::size_t> turn_;
  std::unordered_set<std::uint64_t> hashes_;
  std::set<std::size_t> lengths_;
};

// One run as the identifier rule leaves it: each hidden identifier, in its turn, replaces its
// occurrences left to right wherever the earlier ones left the text intact.
void append_run(std::string& out, std::string_view run, const HiddenIds& hidden) {
  if (run.size() < kMinHidden || hidden.empty() || !has_digit_and_letter(run)) {
    out.append(run);
    return;
  }
  if (run.size() > kLongestSearchedRun) {
    out.append(kIdMark);
    return;
  }
  auto matches = hidden.matches_in(run);
  if (matches.empty()) {
    out.append(run);
    return;
  }
  std::sort(matches.begin(), matches.end(),
            [](const auto& a, const auto& b) { return a.turn != b.turn ? a.turn < b.turn : a.start < b.start; });
  std::vector<std::pair<std::size_t, std::size_t>> taken;  // [start, end)
  std::size_t turn = std::string::npos, resume = 0;
  for (const auto& m : matches) {
    if (m.turn != turn) turn = m.turn, resume = 0;
    if (m.start < resume) continue;
    const std::size_t end = m.start + m.length;
    bool free = true;
    for (const auto& [a, b] : taken) free = free && (end <= a || m.start >= b);
    if (!free) continue;
    taken.emplace_back(m.start, end);
    resume = end;
  }
  std::sort(taken.begin(), taken.end());
  std::size_t at = 0;
  for (const auto& [a, b] : taken) {
    out.append(run.substr(at, a - at));
    out.append(kIdMark);
    at = b;
  }
  out.append(run.substr(at));
}

// Text after one replacement pass, and how much of it is known to be final: the first
// `exact` bytes (kNoLimit: all of it).
struct Pass {
  std::string text;
  std::size_t exact;
};

// Builds a pass's output; input positions before `decided` are final in the output.
class PassWriter {
 public:
  PassWriter(const std::string& in, std::size_t decided) : in_(in), decided_(decided) { out_.text.reserve(in.size()); }
  // Copies the input from the current position up to `upto`.
  void copy_to(std::size_t upto) {
    if (pending() && decided_ < upto) {
      const std::size_t d = std::max(pos_, decided_);
      out_.text.append(in_, pos_, d - pos_);
      out_.exact = out_.text.size();
      out_.text.append(in_, d, upto - d);
    } else {
      out_.text.append(in_, pos_, upto - pos_);
    }
    pos_ = upto;
  }
  // Puts `mark` for the input up to `end`; `final_after` says whether what follows is final.
  void mark(std::string_view mark, std::size_t end, bool final_after) {
    if (pending() && pos_ >= decided_) out_.exact = out_.text.size();
    out_.text.append(mark);
    if (pending() && !final_after) out_.exact = out_.text.size();
    pos_ = end;
  }
  Pass finish() {
    copy_to(in_.size());
    if (pending()) out_.exact = out_.text.size();
    return std::move(out_);
  }

 private:
  bool pending() const { return decided_ != kNoLimit && out_.exact == kNoLimit; }
  const std::string& in_;
  std::size_t decided_;
  std::size_t pos_ = 0;
  Pass out_{std::string(), kNoLimit};
};

// Positions of `in` where a match of `length` bytes can be told for certain.
std::size_t decided_before(const Pass& in, std::size_t length) {
  if (in.exact == kNoLimit) return kNoLimit;
  return in.exact + 1 >= length ? in.exact + 1 - length : 0;
}

// Every occurrence of `value`, left to right, becomes `mark`.
Pass replace_value(const Pass& in, std::string_view value, std::string_view mark) {
  PassWriter w(in.text, decided_before(in, value.size()));
  for (std::size_t hit = in.text.find(value); hit != std::string::npos; hit = in.text.find(value, hit + value.size())) {
    w.copy_to(hit);
    w.mark(mark, hit + value.size(), true);
  }
  return w.finish();
}

// Each key run (the key prefix and the key-run characters after it) becomes the key mark.
// One pass left to right gives what searching again from the start after every replacement
// gives: the mark holds no prefix and cannot form one with its neighbours.
Pass replace_keys(const Pass& in) {
  const std::string& t = in.text;
  PassWriter w(t, decided_before(in, kKeyPrefix.size()));
  for (std::size_t hit = t.find(kKeyPrefix); hit != std::string::npos; hit = t.find(kKeyPrefix, hit)) {
    w.copy_to(hit);
    std::size_t end = hit;
    while (end < t.size() && is_key_char(t[end])) ++end;
    // A run that reaches the end of the final input may go on beyond it.
    w.mark(kKeyMark, end, in.exact == kNoLimit || end < in.exact);
    hit = end;
  }
  return w.finish();
}

// What the rules see of one line before anything is replaced.
struct LineFacts {
  bool whole_line_hidden = false;  // the bearer or keyword rule hides it all
  HiddenIds hidden;
  std::vector<std::string_view> values;  // machine values long enough to hide
};

// Whether `text` holds `word` (lower case, ASCII) with A-Z in the text taken as a-z.
bool holds_ascii_nocase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char t, char w) {
           return (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t) == w;
         }) != text.end();
}

// `may_hold_words` false: the caller knows the line holds no whole-line word, neither of the
// two letters whose lower case reaches beyond A-Z, no key prefix and no machine value.
LineFacts line_facts(std::string_view line, const RedactMachine& machine, bool may_hold_words = true) {
  LineFacts facts;
  bool digest_word = false;
  if (may_hold_words) {
    const std::string lower = lower_for_word_tests(line);
    if (lower.find(kBearer) != std::string::npos || keyword_rule(lower)) {
      facts.whole_line_hidden = true;
      return facts;
    }
    digest_word = lower.find(kDigestWord) != std::string::npos;
  } else {
    digest_word = holds_ascii_nocase(line, kDigestWord);
  }
  for (std::size_t i = 0; i < line.size();) {
    if (!is_id_char(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && is_id_char(line[j])) ++j;
    const std::string_view id = line.substr(i, j - i);
    if (hidden_identifier(id, digest_word)) facts.hidden.add(id);
    i = j;
  }
  for (const auto* value : {&machine.profile, &machine.computer}) {
    if (*value && (*value)->size() >= 3 && is_valid_utf8(**value)) facts.values.emplace_back(**value);
  }
  return facts;
}

// One line after all rules; with a limit, only its first `limit` bytes are certain to be
// the full result's (the rest may be missing or differ), and only as much of the line is
// worked on as reaching them takes.
std::string redact_line(std::string_view line, const LineFacts& facts, std::size_t limit) {
  if (facts.whole_line_hidden) return std::string(kLineMark);
  const HiddenIds& hidden = facts.hidden;
  const std::vector<std::string_view>& values = facts.values;

  std::string work;
  std::size_t at = 0;  // next byte of the line for the working copy (never inside a run)
  std::size_t want = limit == kNoLimit ? kNoLimit : limit + 64;
  for (;;) {
    while (at < line.size() && (want == kNoLimit || work.size() < want)) {
      if (!is_id_char(line[at])) {
        work.push_back(line[at++]);
        continue;
      }
      std::size_t j = at;
      while (j < line.size() && is_id_char(line[j])) ++j;
      append_run(work, line.substr(at, j - at), hidden);
      at = j;
    }
    // Most lines hold neither a machine value nor a key prefix: both passes would copy them
    // unchanged.
    if (at == line.size() && work.find(kKeyPrefix) == std::string::npos &&
        std::none_of(values.begin(), values.end(),
                     [&](std::string_view v) { return work.find(v) != std::string::npos; }))
      return work;
    Pass pass{work, at == line.size() ? kNoLimit : work.size()};
    for (std::string_view value : values) pass = replace_value(pass, value, kMachineMark);
    pass = replace_keys(pass);
    if (pass.exact == kNoLimit || pass.exact >= limit) return std::move(pass.text);
    want = work.size() * 2 + 64;
  }
}

std::string redact_line(std::string_view line, const RedactMachine& machine, std::size_t limit) {
  return redact_line(line, line_facts(line, machine), limit);
}

// Whether an identifier run long enough to be hidden starts anywhere in the line.
bool has_long_id_run(std::string_view line) {
  // Every line of a log passes here: a table look-up per byte rather than five comparisons.
  static const std::array<bool, 256> id_char = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = is_id_char(static_cast<char>(c));
    return t;
  }();
  std::size_t run = 0;
  for (char c : line) {
    run = id_char[static_cast<unsigned char>(c)] ? run + 1 : 0;
    if (run >= kMinHidden) return true;
  }
  return false;
}

// Calls fn for each line until it returns false.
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
    if (!fn(text.substr(start, end - start))) return;
    start = lf + 1;
  }
}

}  // namespace

// The lower-cased copy only ever serves substring tests against ASCII and CJK words,
// white space, quotes and ASCII signs. Of the full lower-case mapping, only A–Z, KELVIN SIGN
// (to "k") and CAPITAL I WITH DOT ABOVE (to "i" + combining dot) can produce one of those;
// every other cased letter maps between letters that none of the tests can match, so
// leaving them as they are gives the same outcome as the full mapping.
std::string lower_for_word_tests(std::string_view line) {
  // Without either of the two special letters, only A-Z change.
  if (line.find("\xC4\xB0") == std::string_view::npos && line.find("\xE2\x84\xAA") == std::string_view::npos) {
    return ascii_lower_case(line);
  }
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

RedactMachine current_machine() {
  RedactMachine m;
  m.profile = platform::env_var(platform::profile_variable());
  m.computer = platform::host_name();
  return m;
}

std::vector<std::string> redact_secret_lines(std::string_view text, const RedactMachine& machine) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    out.push_back(redact_line(line, machine, kNoLimit));
    return true;
  });
  return out;
}

std::vector<std::string> redact_secret_lines(std::string_view text) {
  std::vector<std::string> out;
  // The machine values are read again for every line.
  for_each_line(text, [&](std::string_view line) {
    out.push_back(redact_line(line, current_machine(), kNoLimit));
    return true;
  });
  return out;
}

std::vector<std::string> redact_secret_lines_up_to(std::string_view text, std::size_t budget) {
  std::vector<std::string> out;
  std::size_t used = 0;
  for_each_line(text, [&](std::string_view line) {
    if (!out.empty()) ++used;  // the separator
    const std::size_t left = used < budget ? budget - used : 0;
    out.push_back(redact_line(line, current_machine(), left));
    used += out.back().size();
    return used < budget;
  });
  return out;
}

LineRedactor::LineRedactor(const RedactMachine& machine, std::span<const std::string_view> dropping_words)
    : machine_(machine) {
  for (std::string_view word : dropping_words) {
    words_.add(word, true);
    dropping_.add(word, true);
  }
  // A line that holds none of these words and no run as long as a hidden identifier comes out
  // unchanged: no whole-line rule can match it (the two letters whose lower case reaches
  // beyond A-Z send it the long way), no identifier is hidden, no key or machine value is
  // replaced.
  for (std::string_view word : kKeywords) words_.add(word, true);
  words_.add(kBearer, true);
  words_.add("\xC4\xB0", false);
  words_.add("\xE2\x84\xAA", false);
  words_.add(kKeyPrefix, false);
  for (const auto* value : {&machine_.profile, &machine_.computer})
    if (*value && (*value)->size() >= 3 && is_valid_utf8(**value)) words_.add(**value, false);
}

bool LineRedactor::append(std::string& out, std::string_view line) const {
  const bool words = words_.found_in(line);
  if (!words && !has_long_id_run(line)) {
    out.append(line);
    return true;
  }
  if (words && dropping_.found_in(line)) return false;
  out.append(redact_line(line, line_facts(line, machine_, words), kNoLimit));
  return true;
}

void append_redacted_secrets(std::string& out, std::string_view text, const RedactMachine& machine) {
  const LineRedactor redactor(machine);
  for_each_line(text, [&](std::string_view line) {
    redactor.append(out, line);
    out.push_back('\n');
    return true;
  });
}

std::string redact_secrets(std::string_view text, const RedactMachine& machine) {
  std::string out;
  append_redacted_secrets(out, text, machine);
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

std::string redact_secrets_trimmed(std::string_view text) { return trim_trailing_white_space(redact_secrets(text)); }

void redact_json_strings(nlohmann::json& value) {
  if (value.is_string()) {
    value = redact_secrets_trimmed(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) redact_json_strings(item);
  }
}

}  // namespace qel
