#pragma once
// Keeps the join record (the diagnostics' join-diagnostic-latest.json) up to date with each
// state change of a join: a bounded, sanitized and redacted summary, the summary before a
// bad ending, and the last 48 changes.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "join/join_state.hpp"

namespace qel::join {

// Merges `change` into the record of join `request_id` under the join record lock. A record
// of another join or account is left alone; a change that only moves counters is saved at
// most every 5 s; `game_root` (the join engine passes it once) is always saved. A failed save
// is logged as "JOIN_DIAG 记录保存失败：…" and costs only this update.
void record_join_status(JoinShared& join, std::string_view request_id, const nlohmann::json& change,
                        const std::optional<std::filesystem::path>& game_root = std::nullopt);

// The summary of one change as it is stored (before the final redaction of every text).
nlohmann::json join_status_summary(const nlohmann::json& change);

}  // namespace qel::join
