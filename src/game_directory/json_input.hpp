#pragma once
// Fixed records read back from disk: read by the depth-limited reader, and refused when they
// hold what such a record never holds.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::game_directory {

// One JSON value with only white space around it; nothing when it is not valid JSON, nests
// too deep, gives a key twice in one object or holds a number that is negative or written
// with a decimal point or an exponent.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace qel::game_directory
