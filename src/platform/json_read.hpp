#pragma once
// The one reader for JSON that comes from outside the process: page calls, site and
// service answers, files read back. It never recurses, stops at a nesting limit, and can
// refuse objects that name a member twice, so nothing later (copies, writers, walkers)
// runs recursively on unbounded input.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel {

// Deep enough for every record we exchange; shallow enough for every recursive walk.
inline constexpr std::size_t kJsonMaxDepth = 256;

enum class JsonFault {
  Syntax,        // not one complete JSON text
  TooDeep,       // arrays and objects nested beyond the limit
  DuplicateKey,  // an object names one member twice (only when refused)
};

struct JsonReadLimits {
  std::size_t max_depth = kJsonMaxDepth;  // 1: one array or object, no container inside it
  bool refuse_duplicate_keys = false;
};

Result<nlohmann::json, JsonFault> read_json(std::string_view text, JsonReadLimits limits = {});
// The same for readers to whom every fault means "no value".
std::optional<nlohmann::json> read_json_value(std::string_view text, JsonReadLimits limits = {});

// Nesting depth of a value already in memory, counted without recursion; stops counting
// once `stop_at` is passed (returns stop_at + 1 then).
std::size_t json_depth(const nlohmann::json& value, std::size_t stop_at = kJsonMaxDepth);

}  // namespace qel
