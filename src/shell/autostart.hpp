#pragma once
// Start with the desktop session: an XDG autostart entry for the running executable,
// "qel-download-station.desktop" under <config home>/autostart.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace qel::shell {

inline constexpr const char* kAutostartFileName = "qel-download-station.desktop";

// Nothing when the config home cannot be found.
std::optional<std::filesystem::path> autostart_entry_path(const platform::EnvLookup& env = platform::process_env());

// The entry's text, with the executable quoted for the Exec key (no arguments).
std::string autostart_entry_text(const std::filesystem::path& executable);

// Registered means: the entry exists and starts exactly this executable.
Result<bool> autostart_registered(const std::filesystem::path& entry, const std::filesystem::path& executable);
Status enable_autostart(const std::filesystem::path& entry, const std::filesystem::path& executable);
Status disable_autostart(const std::filesystem::path& entry);

// Brings the registration in line with `wanted`; every failure is ignored.
void sync_autostart(bool wanted, const std::filesystem::path& entry, const std::filesystem::path& executable);

}  // namespace qel::shell
