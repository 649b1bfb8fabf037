#pragma once
// Compact JSON text of a value, byte for byte what nlohmann's dump() writes (members in the
// value's own order, which is sorted; no spaces; only quotes, backslashes and control
// characters escaped), for the values too large for dump() to write at its pace of one step per
// byte: a whole chat history, a command's answer. It never recurses.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel {

// Nothing when a text in the value is not UTF-8 (where dump() throws).
std::optional<std::string> compact_json(const nlohmann::json& value);

// Appends the text to `out`; a text that is not UTF-8 written as dump() with its replacing
// error handler writes it (U+FFFD in place of the bad bytes).
void append_compact_json_lossy(std::string& out, const nlohmann::json& value);

}  // namespace qel
