#include "ai_local/local_request.hpp"

#include <string_view>

namespace qel {

namespace {

constexpr std::string_view kTextKeys[] = {"operation", "root", "path", "backup_id", "action", "query"};

bool is_text_key(std::string_view key) {
  for (auto k : kTextKeys)
    if (k == key) return true;
  return false;
}

}  // namespace

nlohmann::json LocalOperationRequest::to_json() const {
  nlohmann::json out = {{"operation", operation}};
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) out[key] = *v;
  };
  put("root", root);
  put("path", path);
  put("backup_id", backup_id);
  put("action", action);
  put("query", query);
  if (offset) out["offset"] = *offset;
  return out;
}

Result<LocalOperationRequest> parse_local_request(const nlohmann::json& value) {
  if (!value.is_object()) return Error{"应为对象"};
  LocalOperationRequest request;
  bool has_operation = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "offset") {
      if (v.is_null()) continue;
      // Unsigned or non-negative integers only: -1 and 1.5 are wrong types, not values.
      if (v.is_number_unsigned()) request.offset = v.get<std::uint64_t>();
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) request.offset = v.get<std::uint64_t>();
      else return Error{"offset 应为非负整数"};
      continue;
    }
    if (!is_text_key(key)) return Error{"含有不支持的键"};
    if (v.is_null()) continue;
    if (!v.is_string()) return Error{key + " 应为文本"};
    std::string text = v.get<std::string>();
    if (key == "operation") {
      request.operation = std::move(text);
      has_operation = true;
    } else if (key == "root") {
      request.root = std::move(text);
    } else if (key == "path") {
      request.path = std::move(text);
    } else if (key == "backup_id") {
      request.backup_id = std::move(text);
    } else if (key == "action") {
      request.action = std::move(text);
    } else {
      request.query = std::move(text);
    }
  }
  if (!has_operation) return Error{"缺少 operation"};
  return request;
}

}  // namespace qel
