#pragma once
// Fixed records read back from disk, read by the depth-limited reader.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::game_directory {

// One JSON value with only white space around it; nothing when it is not valid JSON, nests
// too deep or gives a key twice in one object. Numbers are checked by the reader of each key
// (a key the record does not know may hold any number).
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace qel::game_directory
