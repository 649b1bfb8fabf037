#pragma once
// The run-and-download status of a diagnostics package: this build and process, the
// download folder's state and free space, the download settings, the running downloads and
// the unfinished ones lying in the folder. Reads attributes and .meta records only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "downloads/sessions.hpp"

namespace qel {

inline constexpr std::string_view kDownloadStatsNotice =
    "文件属性不能证明具备写入权限；未读取模组内容或收集其他进程列表。";

// `cfg` is a copy of the configuration (dlPath, dlThreads, pendingTasks are read); the
// sessions' lock is taken only to copy their keys. Never fails.
nlohmann::json download_directory_stats(const nlohmann::json& cfg, const DlSessions& sessions,
                                        std::string_view app_version);

// One entry of a folder listing: its name, or the system text of a failure to list it.
struct ListedEntry {
  std::string name;
  std::optional<std::string> error;
};
// The next entry of a listing; nothing at its end.
using NextListedEntry = std::function<std::optional<ListedEntry>()>;

// {partial_files, partial_scan_truncated, partial_scan_error} of the listing of `folder`: at
// most 2,000 entries examined (failures count) and 50 ".part" names listed. A failed entry
// becomes the last error and the scan goes on.
nlohmann::json scan_partial_files(const std::filesystem::path& folder, const NextListedEntry& next);

}  // namespace qel
