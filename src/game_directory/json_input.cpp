#include "game_directory/json_input.hpp"

#include "platform/json_read.hpp"

namespace qel::game_directory {

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  return read_json_value(text, JsonReadLimits{kJsonMaxDepth, /*refuse_duplicate_keys=*/true});
}

}  // namespace qel::game_directory
