#pragma once
// The join flow's calls into its diagnostic record (kept by JoinRecorder in
// join/join_diagnostic.hpp, under the join record lock): each state change of a join is merged into it.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "join/join_state.hpp"

namespace qel::join {

// Merges `change` into the record of join `request_id`; see JoinRecorder::record_join_status.
inline void record_join_status(JoinShared& join, std::string_view request_id, const nlohmann::json& change,
                               const std::optional<std::filesystem::path>& game_root = std::nullopt) {
  join.record().record_join_status(request_id, change, game_root);
}

}  // namespace qel::join
