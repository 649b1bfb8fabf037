#include "main/command_table.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/utf8.hpp"

#include "qel/commands_json.hpp"

namespace qel {

namespace {

const std::unordered_map<std::string_view, ArgType>& type_names() {
  static const std::unordered_map<std::string_view, ArgType> names = {
      {"text", ArgType::Text},       {"text|null", ArgType::OptText}, {"number", ArgType::Number},
      {"uint", ArgType::Uint},       {"bool", ArgType::Bool},         {"bool|null", ArgType::OptBool},
      {"json", ArgType::Json},       {"json|null", ArgType::OptJson}, {"object", ArgType::Object},
      {"text[]", ArgType::TextList},
  };
  return names;
}

const char* json_kind_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "true/false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "整数";
    case nlohmann::json::value_t::number_float: return "小数";
    case nlohmann::json::value_t::string: return "文本";
    case nlohmann::json::value_t::array: return "列表";
    case nlohmann::json::value_t::object: return "对象";
    default: return "其他数据";
  }
}

const char* expected_name(ArgType t) {
  switch (t) {
    case ArgType::Text:
    case ArgType::OptText: return "文本";
    case ArgType::Number: return "数字";
    case ArgType::Uint: return "非负整数";
    case ArgType::Bool:
    case ArgType::OptBool: return "true/false";
    case ArgType::Json:
    case ArgType::OptJson: return "JSON 值";
    case ArgType::Object: return "对象";
    case ArgType::TextList: return "文本列表";
  }
  return "?";
}

bool is_optional(ArgType t) { return t == ArgType::OptText || t == ArgType::OptBool || t == ArgType::OptJson; }

Error arg_rejection(const CommandEntry& command, const std::string& key, const std::string& detail) {
  return Error{"命令 " + command.name + " 的参数 " + key + " 无效：" + detail};
}

bool fits_uint64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
  return false;  // fractional and negative numbers are type mismatches
}

}  // namespace

Result<std::vector<CommandEntry>> parse_command_table(const nlohmann::json& doc) {
  if (!doc.is_object() || !doc.contains("commands") || !doc["commands"].is_array())
    return Error{"command table: no commands list"};
  std::vector<CommandEntry> out;
  for (const auto& c : doc["commands"]) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string() || !c.contains("kind") ||
        !c["kind"].is_string())
      return Error{"command table: entry without name or kind"};
    CommandEntry command;
    command.name = c["name"].get<std::string>();
    if (command.name.size() < kMinCommandNameBytes || command.name.size() > kMaxCommandNameBytes)
      return Error{"command table: name length out of range: " + command.name};
    const auto kind = c["kind"].get<std::string>();
    if (kind == "inline") command.kind = CommandKind::Inline;
    else if (kind == "sync") command.kind = CommandKind::Sync;
    else if (kind == "task") command.kind = CommandKind::Task;
    else return Error{"command table: unknown kind for " + command.name};
    if (c.contains("args")) {
      if (!c["args"].is_array()) return Error{"command table: args not a list for " + command.name};
      for (const auto& a : c["args"]) {
        if (!a.is_object() || !a.value("key", nlohmann::json()).is_string() ||
            !a.value("type", nlohmann::json()).is_string())
          return Error{"command table: bad argument of " + command.name};
        auto it = type_names().find(a["type"].get<std::string>());
        if (it == type_names().end()) return Error{"command table: unknown argument type in " + command.name};
        ArgSpec arg{a["key"].get<std::string>(), it->second};
        if (a.contains("path")) {
          const bool text_kind =
              arg.type == ArgType::Text || arg.type == ArgType::OptText || arg.type == ArgType::TextList;
          if (!a["path"].is_boolean() || !text_kind)
            return Error{"command table: path flag on a non-text argument of " + command.name};
          arg.path = a["path"].get<bool>();
        }
        command.args.push_back(std::move(arg));
      }
    }
    for (const auto& prev : out)
      if (prev.name == command.name) return Error{"command table: duplicate " + command.name};
    out.push_back(std::move(command));
  }
  return out;
}

std::string_view command_table_json() { return generated::kCommandsJson; }

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = [] {
    auto parsed = parse_command_table(nlohmann::json::parse(generated::kCommandsJson));
    // The table is part of the build; a broken one must fail the first test, not ship.
    if (!parsed) std::abort();
    return std::move(parsed).value();
  }();
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kMinCommandNameBytes || name.size() > kMaxCommandNameBytes) return nullptr;
  for (const auto& command : command_table())
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

Status validate_args(const CommandEntry& command, const nlohmann::json& payload, bool raw_payload) {
  for (const auto& arg : command.args) {
    if (raw_payload || !payload.is_object()) return arg_rejection(command, arg.key, "收到的是原始字节，不是 JSON 对象");
    auto it = payload.find(arg.key);
    const bool present = it != payload.end();
    if (is_optional(arg.type) && (!present || it->is_null())) continue;
    if (!present) return arg_rejection(command, arg.key, "缺少该参数");
    const auto& v = *it;
    bool ok = false;
    switch (arg.type) {
      case ArgType::Text:
      case ArgType::OptText: ok = v.is_string(); break;
      case ArgType::Number: ok = v.is_number(); break;
      case ArgType::Uint: ok = fits_uint64(v); break;
      case ArgType::Bool:
      case ArgType::OptBool: ok = v.is_boolean(); break;
      case ArgType::Json:
      case ArgType::OptJson: ok = true; break;
      case ArgType::Object: ok = v.is_object(); break;
      case ArgType::TextList:
        if (v.is_array()) {
          ok = true;
          for (std::size_t i = 0; i < v.size(); ++i)
            if (!v[i].is_string())
              return arg_rejection(command, arg.key,
                                   "第 " + std::to_string(i + 1) + " 项应为文本，实际为" + json_kind_name(v[i]));
        }
        break;
    }
    if (!ok)
      return arg_rejection(command, arg.key,
                           std::string("应为") + expected_name(arg.type) + "，实际为" + json_kind_name(v));
    if (arg.path) {
      // One rule for every name and path of every command: no control character, NUL included.
      const bool bad = v.is_array() ? std::any_of(v.begin(), v.end(),
                                                  [](const nlohmann::json& e) {
                                                    return has_control_character(e.get_ref<const std::string&>());
                                                  })
                                    : has_control_character(v.get_ref<const std::string&>());
      if (bad) return Error{kBadArgumentText};
    }
  }
  return {};
}

const nlohmann::json* CommandArgs::find(std::string_view key) const {
  if (!p_.is_object()) return nullptr;
  auto it = p_.find(key);
  return it == p_.end() ? nullptr : &*it;
}

std::string CommandArgs::text(std::string_view key) const {
  auto v = find(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  auto v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

double CommandArgs::number(std::string_view key) const {
  auto v = find(key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

std::uint64_t CommandArgs::uint(std::string_view key) const {
  auto v = find(key);
  if (!v || !fits_uint64(*v)) return 0;
  return v->get<std::uint64_t>();
}

bool CommandArgs::boolean(std::string_view key) const {
  auto v = find(key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<bool> CommandArgs::opt_bool(std::string_view key) const {
  auto v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const nlohmann::json& CommandArgs::json(std::string_view key) const {
  static const nlohmann::json null_value;
  auto v = find(key);
  return v ? *v : null_value;
}

std::optional<nlohmann::json> CommandArgs::opt_json(std::string_view key) const {
  auto v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

std::vector<std::string> CommandArgs::texts(std::string_view key) const {
  std::vector<std::string> out;
  auto v = find(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace qel
