#pragma once
// One local operation as the assistant page sends it: the arguments of the assistant's single
// local tool, read strictly.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel {

struct LocalOperationRequest {
  std::string operation;
  std::optional<std::string> root;
  std::optional<std::string> path;
  std::optional<std::string> backup_id;
  std::optional<std::string> action;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> query;

  // The present fields under their own keys (what a pending confirmation keeps).
  nlohmann::json to_json() const;
};

// Null counts as absent. A key outside the seven, a value of another type, a negative or
// fractional offset or a missing operation refuse the whole request; the error is what is
// wrong with it ("缺少 operation", "offset 应为非负整数" ...).
Result<LocalOperationRequest> parse_local_request(const nlohmann::json& value);

}  // namespace qel
