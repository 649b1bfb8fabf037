#include "game_directory/json_input.hpp"

#include <set>
#include <string>
#include <vector>

namespace qel::game_directory {

namespace {

using json = nlohmann::json;

// Checks the shape of the text without building it; parsing stops at the first refusal.
class ShapeCheck : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return false; }  // only negatives arrive here
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return ++depth_ <= kMaxJsonNesting;
  }
  bool key(string_t& k) override { return keys_.back().insert(k).second; }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxJsonNesting; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<json> parse_json_strict(std::string_view text) {
  ShapeCheck check;
  if (!json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json,
                       /*strict=*/true)) {
    return std::nullopt;
  }
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qel::game_directory
