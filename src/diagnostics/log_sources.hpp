#pragma once
// Which game user folder's beamng.log belongs to the game run the user asks about: the
// candidate folders, the head of each folder's log, the one proven to come from the running
// game. Also the guarded read of a named file inside a chosen folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game_directory/candidates.hpp"
#include "game_directory/environment.hpp"
#include "platform/file_handle.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::string_view kLogNameInvalidText = "日志名称无效";
inline constexpr std::string_view kLogNotPlainText = "拒绝读取链接或非普通日志文件";
inline constexpr std::string_view kLogPathUncheckedText = "无法核对日志实际路径";
inline constexpr std::string_view kLogLeftFolderText = "日志文件已离开所选目录";
inline constexpr std::size_t kMaxLogCandidates = 12;

// Opens `dir`/`name` for reading only when it is a regular file with one name that really
// lies in `dir` (links in `dir` itself are resolved first; the file is never followed).
// `after_resolve` runs between resolving the folder and opening the file (tests swap the
// folder there).
Result<platform::FileHandle> read_log_file_checked(const std::filesystem::path& dir, std::string_view name,
                                                   const std::function<void()>& after_resolve = {});

// The clock the date rules read: Unix seconds now, and the local time "YYYY-MM-DD HH:MM:SS".
struct SourcesClock {
  std::function<std::int64_t()> now_s;
  std::function<std::string()> local_now;
};
SourcesClock system_sources_clock();

// GameFolderReport (candidates with root, source, runtimeVerified, runStartedAt; reason;
// running) to DiagnosticSources. Never fails.
nlohmann::json find_game_log_candidates(const nlohmann::json& report, const SourcesClock& clock);

// What the listing needs of the game-directory subsystem; tests pass fakes.
struct GameFolderServices {
  std::function<Result<game_directory::GameEnvironment>()> detect;
  std::function<game_directory::UserFolderScan(const game_directory::GameEnvironment&, const nlohmann::json& cfg)>
      collect;
  std::function<bool(const std::filesystem::path& folder, const game_directory::GameProcess& process)> scan;
};
GameFolderServices system_game_folder_services();

// GameFolderReport of the environment: each candidate is asked of `scan` only when the process
// list is complete and exactly one game runs. Never fails.
nlohmann::json game_folder_report(const nlohmann::json& cfg, const GameFolderServices& services);

// The folder report, then find_game_log_candidates of it. Never fails.
nlohmann::json list_diagnostic_sources(const nlohmann::json& cfg, const GameFolderServices& services,
                                       const SourcesClock& clock);

}  // namespace qel
