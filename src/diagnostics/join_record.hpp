#pragma once
// The record of the last one-click join of the signed-in account
// (join-diagnostic-latest.json in the data folder), written by the join and read back by the
// diagnostics export, and the filter that keeps chat and login lines out of join texts.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "diagnostics/redact.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::string_view kJoinDiagnosticFileName = "join-diagnostic-latest.json";
inline constexpr std::size_t kJoinDiagnosticMaxBytes = 131072;
inline constexpr std::string_view kJoinRecordTooLargeText = "进服记录超过容量限制";
inline constexpr std::string_view kExcludedLineText = "[聊天或认证内容已排除]";

// sha256_hex of the signed-in uid (the record's `owner`; no uid is stored), or the sign-in
// sentence when nobody is signed in.
Result<std::string> account_storage_key(const AccountState& account);

// The signed-in account's record: nothing when signed out, when the file is missing,
// unreadable, oversized or not JSON, or when its `schema` is not 1 or its `owner` is
// another account's. Never changes the file.
std::optional<nlohmann::json> load_join_diagnostic(const std::filesystem::path& data_dir,
                                                   const AccountState& account);

// Compact JSON through write_private_file; more than 131,072 bytes is refused with
// kJoinRecordTooLargeText and the earlier file stays.
Status save_join_diagnostic(const std::filesystem::path& data_dir, const nlohmann::json& record);

// Each line that mentions chat or credentials becomes kExcludedLineText; every other line is
// redacted. Every output line ends with LF; CR before LF is dropped.
std::string sanitize_join_log_text(std::string_view text);
std::string sanitize_join_log_text(std::string_view text, const RedactMachine& machine);

}  // namespace qel
