#pragma once
// The launcher the user picks by hand: stored with its folder as the (unconfirmed) working
// directory, checked, saved, and then everything tied to the former installation reset.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/events.hpp"
#include "core/neighbours.hpp"
#include "platform/result.hpp"

namespace qel::join {

// `chosen` is what the file dialog returned (nothing when it was closed without a choice;
// an empty path for a choice that is no local file). Answers the pages' copy of the saved
// configuration, null for no choice, or the sentence of the check or the save; on failure
// nothing is saved and nothing reset.
Result<nlohmann::json> select_launcher(const std::optional<std::filesystem::path>& chosen, ConfigStore& store,
                                       const Neighbours& neighbours, EventSink& events);

}  // namespace qel::join
