#include "platform/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "platform/json_scan.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace {

using nlohmann::json;

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the text: a loop with an explicit stack of open containers, never recursion.
// Texts are taken in runs (eight bytes at a time while nothing in them needs a look), so a
// payload of tens of megabytes costs a copy and a UTF-8 check, not a step per byte.
class Reader {
 public:
  Reader(std::string_view text, JsonEvents& events)
      : p_(text.data()), end_(text.data() + text.size()), events_(events) {}

  bool run() {
    // A UTF-8 byte-order mark may open the text.
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return false;
      p_ += 3;
    }
    for (;;) {
      // A value.
      skip_space();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (!events_.start_object()) return false;
          open_.push_back('{');
          skip_space();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            open_.pop_back();
            if (!events_.end_object()) return false;
            break;
          }
          if (!member_name()) return false;
          continue;
        case '[':
          ++p_;
          if (!events_.start_array()) return false;
          open_.push_back('[');
          skip_space();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            open_.pop_back();
            if (!events_.end_array()) return false;
            break;
          }
          continue;
        case '"':
          ++p_;
          if (!text(text_) || !events_.string(text_)) return false;
          break;
        case 't':
          if (!word("true") || !events_.boolean(true)) return false;
          break;
        case 'f':
          if (!word("false") || !events_.boolean(false)) return false;
          break;
        case 'n':
          if (!word("null") || !events_.null()) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // After a value: the next member or item, or the ends of containers.
      for (;;) {
        skip_space();
        if (open_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        if (open_.back() == '{') {
          if (c == ',') {
            skip_space();
            if (!member_name()) return false;
            break;
          }
          if (c != '}') return false;
          open_.pop_back();
          if (!events_.end_object()) return false;
        } else {
          if (c == ',') break;
          if (c != ']') return false;
          open_.pop_back();
          if (!events_.end_array()) return false;
        }
      }
    }
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `"name"` and its colon; the name is handed over before the colon is looked for.
  bool member_name() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!text(key_) || !events_.key(key_)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // The rest of a string after its opening quote, decoded into `out`.
  bool text(std::string& out) {
    out.clear();
    const char* run = p_;
    for (;;) {
      p_ = json_scan::plain_run_end(p_, end_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      // A run ends only at a quote or a backslash here, neither of which can sit inside a UTF-8
      // sequence: the run is checked whole.
      const std::string_view plain(run, static_cast<std::size_t>(p_ - run));
      if (!is_valid_utf8(plain)) return false;
      out.append(plain);
      if (*p_++ == '"') return true;
      if (!escape(out)) return false;
      run = p_;
    }
  }

  // After a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int unit = code_unit();
    if (unit < 0) return false;
    char32_t code = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate only with its low one, written as a second escape.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = code_unit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    append_utf8(out, code);
    return true;
  }

  // Four hex digits; -1 when they are not.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // An integer of 0 or more becomes an unsigned number, one below 0 a signed one, each while
  // it fits; any other number (a fraction, an exponent, a larger integer) a double. A number
  // too large for a double is refused; one too small for it is 0.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* int_end = p_;
    const char* frac = nullptr;
    const char* frac_end = nullptr;
    bool exponent = false;
    if (p_ != end_ && *p_ == '.') {
      frac = ++p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == frac) return false;
      frac_end = p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp_digits = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == exp_digits) return false;
    }
    if (!frac && !exponent) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = digits; d != int_end && fits; ++d) {
        const auto digit = static_cast<std::uint64_t>(*d - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
        else magnitude = magnitude * 10 + digit;
      }
      if (fits && !negative) return events_.number_unsigned(magnitude);
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      if (fits && magnitude <= kMostNegative)
        return events_.number_integer(magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(magnitude));
    }
    double value = 0;
    const auto [stop, fault] = std::from_chars(start, p_, value);
    if (stop != p_) return false;
    if (fault == std::errc::result_out_of_range) {
      // Past the double's range one way or the other: which way is said by where the first
      // significant digit stands, far beyond any rounding.
      if (decimal_exponent(digits, int_end, frac, frac_end) > 0) return false;
      value = negative ? -0.0 : 0.0;
    } else if (fault != std::errc()) {
      return false;
    }
    return events_.number_float(value);
  }

  // The power of ten of the first significant digit, the written exponent included (p_ is just
  // past it); saturates far from the range where it matters.
  long long decimal_exponent(const char* digits, const char* int_end, const char* frac, const char* frac_end) const {
    long long at = 0;
    bool found = false;
    for (const char* d = digits; d != int_end && !found; ++d)
      if (*d != '0') at = int_end - d - 1, found = true;
    for (const char* d = frac; frac && d != frac_end && !found; ++d)
      if (*d != '0') at = -(d - frac) - 1, found = true;
    const char* e = frac_end ? frac_end : int_end;
    if (e == p_) return at;
    ++e;
    const bool down = *e == '-';
    if (*e == '+' || *e == '-') ++e;
    long long written = 0;
    for (; e != p_; ++e) written = std::min(written * 10 + (*e - '0'), 1LL << 40);
    return at + (down ? -written : written);
  }

  const char* p_;
  const char* end_;
  JsonEvents& events_;
  std::vector<char> open_;  // '{' or '[' for each container not yet closed
  std::string text_, key_;
};

// Builds the value from the reader's events with an explicit stack of open containers.
// Pointers into the stack stay valid: only the innermost container ever grows.
class BoundedBuilder final : public JsonEvents {
 public:
  explicit BoundedBuilder(JsonReadLimits limits) : limits_(limits) {}

  bool null() override { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(json(v)) != nullptr; }
  bool number_integer(std::int64_t v) override { return put(json(v)) != nullptr; }
  bool number_unsigned(std::uint64_t v) override { return put(json(v)) != nullptr; }
  bool number_float(double v) override { return put(json(v)) != nullptr; }
  bool string(std::string& v) override { return put(json(std::move(v))) != nullptr; }

  bool start_object() override { return open(json::object()); }
  bool start_array() override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(std::string& name) override {
    auto& members = open_.back()->get_ref<json::object_t&>();
    auto [at, fresh] = members.try_emplace(std::move(name));
    if (!fresh && limits_.refuse_duplicate_keys) {
      fault_ = JsonFault::DuplicateKey;
      return false;
    }
    // A repeated member, where allowed, takes the last value.
    member_ = &at->second;
    return true;
  }

  JsonFault fault() const { return fault_ ? *fault_ : JsonFault::Syntax; }
  json take() { return std::move(root_); }

 private:
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool open(json container) {
    if (open_.size() >= limits_.max_depth) {
      fault_ = JsonFault::TooDeep;
      return false;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  JsonReadLimits limits_;
  json root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::optional<JsonFault> fault_;
};

}  // namespace

bool read_json_events(std::string_view text, JsonEvents& events) { return Reader(text, events).run(); }

Result<nlohmann::json, JsonFault> read_json(std::string_view text, JsonReadLimits limits) {
  BoundedBuilder builder(limits);
  bool ok = false;
  try {
    ok = read_json_events(text, builder);
  } catch (...) {
    ok = false;
  }
  if (!ok) return builder.fault();
  return builder.take();
}

std::optional<nlohmann::json> read_json_value(std::string_view text, JsonReadLimits limits) {
  auto value = read_json(text, limits);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::size_t json_depth(const nlohmann::json& value, std::size_t stop_at) {
  // (container, depth of the container) pairs still to look into.
  std::vector<std::pair<const json*, std::size_t>> pending;
  std::size_t deepest = 0;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    if (deepest > stop_at) return stop_at + 1;
    for (const auto& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace qel
