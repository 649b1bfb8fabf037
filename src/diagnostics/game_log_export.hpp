#pragma once
// The game's side of a diagnostics package: copies of the chosen game log folder's logs and
// of the BeamMP launcher's logs, a report of what was found and how sure the client is that
// it belongs to the run in question, the last join record and a notice for the reader.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::string_view kSourceChangedText = "日志目录或会话已变化，请重新选择后导出";
inline constexpr std::string_view kSourceUnverifiedText = "当前目录的日志尚未确认，需明确选择后导出";
// A file or folder of the package could not be written into the staging folder (the disk is
// full, or something outside removed the folder).
inline constexpr std::string_view kStagingWriteFailedText = "诊断临时目录写入失败，请检查临时目录写入权限和磁盘空间";

struct GameLogExportInput {
  nlohmann::json cfg;             // the export's configuration copy
  std::filesystem::path staging;  // exists already
  nlohmann::json sources;         // list_diagnostic_sources of this export
  std::optional<std::string> source_id;
  bool allow_unverified = false;
  std::filesystem::path data_dir;  // where the join record lies
  std::string local_now;           // "YYYY-MM-DD HH:MM:SS"
};

// The files every successful collection writes into the staging folder.
inline constexpr std::string_view kJoinReportFileName = "进服与游戏日志收集.json";
inline constexpr std::string_view kJoinRecordFileName = "最近进服记录.json";
inline constexpr std::string_view kPackageNoticeFileName = "诊断说明.txt";

// {classification, warning} or a sentence; writes only inside `staging`.
Result<nlohmann::json> export_join_and_game_logs(const GameLogExportInput& input, const AccountState& account);

// The launcher folder the configuration names: launcherWorkingDir, else launcherPath's
// folder, else the parent of a dlPath whose last component is "Resources" in any ASCII case.
std::optional<std::filesystem::path> launcher_log_folder(const nlohmann::json& cfg);

// Creates or replaces `dir`/`name` inside the staging folder; kStagingWriteFailedText on failure.
Status write_staging_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

}  // namespace qel
