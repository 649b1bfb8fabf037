#include "platform/json_write.hpp"

#include <charconv>
#include <vector>

#include "platform/json_scan.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace {

using nlohmann::json;

enum class BadText { Refuse, Replace };

json::error_handler_t handler(BadText bad) {
  return bad == BadText::Refuse ? json::error_handler_t::strict : json::error_handler_t::replace;
}

// `"text"`, escaped as dump() escapes it; false when it is not UTF-8 and that refuses it.
bool append_text(std::string& out, const std::string& text, BadText bad) {
  if (!is_valid_utf8(text)) {
    if (bad == BadText::Refuse) return false;
    // Rare: the writer's own way with bad bytes, for this text alone.
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    return true;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* stop = json_scan::plain_run_end(p, end);
    out.append(p, stop);
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escaped, sizeof escaped);
      }
    }
    p = stop + 1;
  }
  out.push_back('"');
  return true;
}

template <class Number>
void append_number(std::string& out, Number n) {
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, done.ptr);
}

// Containers are walked with a stack of their own, never by recursion.
bool append_value(std::string& out, const json& root, BadText bad) {
  struct Open {
    const json* node;
    json::const_iterator at;
    bool first = true;
  };
  std::vector<Open> open;
  const json* next = &root;
  for (;;) {
    if (next) {
      const json& v = *next;
      next = nullptr;
      switch (v.type()) {
        case json::value_t::object:
        case json::value_t::array:
          if (v.empty()) {
            out += v.is_object() ? "{}" : "[]";
          } else {
            out.push_back(v.is_object() ? '{' : '[');
            open.push_back(Open{&v, v.cbegin()});
          }
          break;
        case json::value_t::string:
          if (!append_text(out, v.get_ref<const std::string&>(), bad)) return false;
          break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::null: out += "null"; break;
        case json::value_t::number_integer: append_number(out, v.get<json::number_integer_t>()); break;
        case json::value_t::number_unsigned: append_number(out, v.get<json::number_unsigned_t>()); break;
        default:
          // Fractions, binary and discarded values: few and short, in the writer's own form.
          out += v.dump(-1, ' ', false, handler(bad));
          break;
      }
    }
    if (open.empty()) return true;
    Open& innermost = open.back();
    if (innermost.at == innermost.node->cend()) {
      out.push_back(innermost.node->is_object() ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (!innermost.first) out.push_back(',');
    innermost.first = false;
    if (innermost.node->is_object()) {
      if (!append_text(out, innermost.at.key(), bad)) return false;
      out.push_back(':');
    }
    next = &*innermost.at;
    ++innermost.at;
  }
}

}  // namespace

std::optional<std::string> compact_json(const nlohmann::json& value) {
  std::string out;
  if (!append_value(out, value, BadText::Refuse)) return std::nullopt;
  return out;
}

void append_compact_json_lossy(std::string& out, const nlohmann::json& value) {
  append_value(out, value, BadText::Replace);
}

}  // namespace qel
