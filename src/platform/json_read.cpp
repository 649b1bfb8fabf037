#include "platform/json_read.hpp"

#include <utility>
#include <vector>

namespace qel {

namespace {

using nlohmann::json;

// Builds the value from the parser's events with an explicit stack of open containers.
// Pointers into the stack stay valid: only the innermost container ever grows.
class BoundedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit BoundedBuilder(JsonReadLimits limits) : limits_(limits) {}

  bool null() { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)) != nullptr; }
  bool string(string_t& v) { return put(json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    json& object = *open_.back();
    if (limits_.refuse_duplicate_keys && object.contains(name)) {
      fault_ = JsonFault::DuplicateKey;
      return false;
    }
    member_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (!fault_) fault_ = JsonFault::Syntax;
    return false;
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
      parent.push_back(std::move(value));
      return &parent.back();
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

Result<nlohmann::json, JsonFault> read_json(std::string_view text, JsonReadLimits limits) {
  // The parser takes a NUL byte for the end of the input and would accept "{…}\0garbage";
  // no JSON text holds a raw NUL (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) return JsonFault::Syntax;
  BoundedBuilder builder(limits);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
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
