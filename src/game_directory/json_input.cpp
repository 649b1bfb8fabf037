#include "game_directory/json_input.hpp"

#include <vector>

#include "platform/json_read.hpp"

namespace qel::game_directory {

namespace {

using json = nlohmann::json;

// Only whole non-negative numbers; walked with a stack (the reader already bounded the depth).
bool numbers_are_counts(const json& root) {
  std::vector<const json*> pending{&root};
  while (!pending.empty()) {
    const json* node = pending.back();
    pending.pop_back();
    if (node->is_number_float() || (node->is_number_integer() && !node->is_number_unsigned())) return false;
    if (node->is_structured())
      for (const auto& child : *node) pending.push_back(&child);
  }
  return true;
}

}  // namespace

std::optional<json> parse_json_strict(std::string_view text) {
  auto value = read_json_value(text, JsonReadLimits{kJsonMaxDepth, /*refuse_duplicate_keys=*/true});
  if (!value || !numbers_are_counts(*value)) return std::nullopt;
  return value;
}

}  // namespace qel::game_directory
