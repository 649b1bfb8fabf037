#pragma once
// Start-up adoption of the result files that an update of the older layout left beside the
// executable ("<exe>.update.log", "<exe>.old"): moved into the data folder when they report
// a successful update to exactly the running executable. Never stops start-up.
#include <filesystem>
#include <functional>
#include <string_view>

namespace qel::update {

// The start-up step: the running executable and write_log_line("startup.log", ...).
void finish_pending_update(const std::filesystem::path& data_dir);

// Same with the executable and the startup.log writer given (tests).
void finish_pending_update_for(const std::filesystem::path& executable, const std::filesystem::path& data_dir,
                               const std::function<void(std::string_view)>& startup_log);

}  // namespace qel::update
