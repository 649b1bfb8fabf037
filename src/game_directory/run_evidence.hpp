#pragma once
// Which folder a running game really uses: the folder identity that the in-game helper
// repeats in its heartbeat, and the game log's start time and user-path line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game_directory/environment.hpp"
#include "platform/result.hpp"

namespace qel::game_directory {

using std::filesystem::path;
using UnixClock = std::function<std::uint64_t()>;

inline constexpr std::size_t kBoundedJsonCap = 16384;
inline constexpr const char* kOwnerMarkerName = "qel-download-join-owner.txt";
inline constexpr std::string_view kOwnerMarkerBytes = "qel-download-join-v2";
inline constexpr const char* kIdentityName = "qel-download-join-directory.json";
inline constexpr const char* kHeartbeatName = "qel-download-join-directory-active.json";

// One JSON value from a regular file of at most 16 KiB; nothing otherwise.
std::optional<nlohmann::json> read_bounded_json(const path& p);

// Gives the `settings` folder an identity {"id","schema":1} unless it already carries one
// of ours; never overwrites, truncates or removes a file.
Status write_directory_identity(const path& settings_dir);

// Whether the evidence shows that `process` uses `folder`. Never fails, never writes.
bool scan_probe_directories(const path& folder, const GameProcess& process, const UnixClock& now);
bool scan_probe_directories(const path& folder, const GameProcess& process);

// The instant of a "Log started - v " line's date and time (UTC with a "+HHMM"/"-HHMM" token
// after the time, local time without); nothing when the line has no valid date and time.
std::optional<std::int64_t> log_start_instant(std::string_view line);

}  // namespace qel::game_directory
