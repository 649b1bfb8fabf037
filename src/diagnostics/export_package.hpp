#pragma once
// One diagnostics package: the client's logs, the game's and launcher's logs with the last
// join record, the run-and-download status and an environment text, staged in a private
// temporary folder and zipped onto the desktop. One export at a time in the process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "diagnostics/log_sources.hpp"
#include "downloads/sessions.hpp"
#include "platform/file_handle.hpp"
#include "platform/folder_handle.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::string_view kExportBusyText = "已有诊断导出正在进行";
inline constexpr std::string_view kExportAccountChangedText = "账号已变化，已停止导出；请在当前账号重新导出";
// Staging folders are "qel_diag_<start ms>_<writer>-<random id>" directly in the temporary
// folder (see writer_temp_name), each with its owner file of the same name + ".lock".
inline constexpr std::string_view kDiagStagingPrefix = "qel_diag_";
inline constexpr std::string_view kDiagStagingLockSuffix = ".lock";
inline constexpr std::string_view kArchiveFailedText = "诊断包压缩失败，请检查桌面写入权限和磁盘空间";
inline constexpr std::string_view kStagingCreateFailedText = "诊断临时目录创建失败，请检查临时目录写入权限和磁盘空间";

struct ExportEnv {
  std::filesystem::path data_dir;
  std::shared_ptr<AccountState> account;
  std::function<nlohmann::json()> config_snapshot;
  std::shared_ptr<DlSessions> sessions;
  std::filesystem::path temp_dir;
  // Nothing, or a path that is no folder: the archive goes to temp_dir.
  std::optional<std::filesystem::path> desktop;
  GameFolderServices game_folders;
  SourcesClock clock;
  std::function<std::uint64_t()> now_ms;
  std::function<void(std::string_view file_name, std::string_view line)> write_log;
  std::string computer_name;
  // Offers the archive on the clipboard; false when that did not happen.
  std::function<bool(const std::filesystem::path& archive)> copy_to_clipboard;
  // Shows the archive in its folder; failures are ignored.
  std::function<void(const std::filesystem::path& archive)> reveal;
};

struct ExportRequest {
  std::string app_version;
  std::optional<std::string> source_id;
  bool allow_unverified = false;
};

// {ok true, path, copied, warning, classification} or {ok false, error}; other failures
// are sentences. The staging folder is removed on every way out.
Result<nlohmann::json> export_diagnostics_package(const ExportRequest& request, const ExportEnv& env);

// Removes `staging` only when it lies directly in `temp_dir` and is named "qel_diag_…".
void cleanup_diag_staging(const std::filesystem::path& staging, const std::filesystem::path& temp_dir);

// An export's staging folder in the temporary folder. Its owner file "<name>.lock" is made
// and marked as this writer's (mark_new_temp) before the folder, held while the folder lives
// and removed after it: the start-up sweep of any client sharing the temporary folder, in
// whatever process namespace, leaves the folder alone while the export runs.
class DiagStaging {
 public:
  static Result<DiagStaging> create(const std::filesystem::path& temp_dir, std::uint64_t start_ms);
  DiagStaging(DiagStaging&& other) noexcept;
  DiagStaging& operator=(DiagStaging&&) = delete;
  // Removes the folder (cleanup_diag_staging), then the owner file.
  ~DiagStaging();
  const std::filesystem::path& path() const { return path_; }

 private:
  DiagStaging() = default;
  std::filesystem::path temp_dir_;
  std::filesystem::path path_;
  platform::FolderHandle temp_;
  std::string owner_name_;
  platform::FileHandle owner_;
};

// Zips the contents of `folder` (not the folder itself) into a new file `archive`: "/"
// names flagged UTF-8, deflate. An archive this call created but could not finish is removed;
// so is one that would lack any of the `required` names (files directly in `folder`).
Status zip_folder_contents(const std::filesystem::path& folder, const std::filesystem::path& archive,
                           const std::vector<std::string>& required = {});

}  // namespace qel
