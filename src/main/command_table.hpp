#pragma once
// The one command table (src/main/commands.json, embedded at build time): the 61 page
// commands with their kinds and argument keys. The pages' fake native side and the tests
// read the same file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel {

enum class CommandKind { Inline, Sync, Task };

enum class ArgType { Text, OptText, Number, Uint, Bool, OptBool, Json, OptJson, Object, TextList };

struct ArgSpec {
  std::string key;
  ArgType type;
  // A file name or path (texts only): a control character in it refuses the call.
  bool path = false;
};

// The refusal of a name or path argument holding a control character, before anything is opened.
inline constexpr const char* kBadArgumentText = "参数无效";

struct CommandEntry {
  std::string name;
  CommandKind kind;
  std::vector<ArgSpec> args;  // in the order they are read
};

inline constexpr std::size_t kMinCommandNameBytes = 7;
inline constexpr std::size_t kMaxCommandNameBytes = 20;

// The parsed embedded table (61 entries).
const std::vector<CommandEntry>& command_table();
// Exact, case-sensitive byte match; names outside 7..20 bytes are never found.
const CommandEntry* find_command(std::string_view name);
// The embedded commands.json text.
std::string_view command_table_json();
// Parses a table document (used for the embedded one; tests feed broken ones).
Result<std::vector<CommandEntry>> parse_command_table(const nlohmann::json& doc);

// Validated arguments of one call. Accessors assume validation passed; an absent optional
// argument (missing key or null) reads as nullopt.
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(nlohmann::json payload) : p_(std::move(payload)) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint64_t uint(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  const nlohmann::json& json(std::string_view key) const;  // `json` and `object` kinds
  std::optional<nlohmann::json> opt_json(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  const nlohmann::json& payload() const { return p_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  nlohmann::json p_ = nlohmann::json::object();
};

// Reads the arguments in declared order; the first failure gives the argument rejection
// (names the key and the command, says what is wrong), or kBadArgumentText for a path
// argument holding a control character. Members no argument names are ignored.
Status validate_args(const CommandEntry& command, const nlohmann::json& payload, bool raw_payload);

}  // namespace qel
