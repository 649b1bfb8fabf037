#include "diagnostics/export_package.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "qel/build_config.hpp"
#include "core/private_file.hpp"
#include "core/redact.hpp"
#include "diagnostics/download_stats.hpp"
#include "diagnostics/game_log_export.hpp"
#include "diagnostics/log_copy.hpp"
#include "platform/file_info.hpp"
#include "platform/machine.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::atomic<bool> g_export_running{false};

// zip's own default. libzip's default is the best compression, which takes about half as long
// again on log text for a fraction of a percent in size.
constexpr zip_uint32_t kDeflateLevel = 6;

// Beside the client's own logs, what the BeamMP launcher it started last printed.
constexpr std::array<std::string_view, 7> kClientLogs = {"download.log",       "download.log.old", "startup.log",
                                                         "startup.log.old",    "update.log",       "update.log.old",
                                                         "beammp-launcher.log"};

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string free_space_text(const std::string& dl_path) {
  if (dl_path.empty()) return "未知";
  const auto free = platform::disk_free_bytes(std::filesystem::u8path(dl_path));
  if (!free) return "未知";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(*free) / 1073741824.0);
  return buf;
}

std::string environment_text(const ExportEnv& env, const std::string& dl_path) {
  return std::string("岚途客下载站 诊断信息\r\n") + "版本: " + build::kVersion + "\r\n" +
         "导出时间: " + env.clock.local_now() + "\r\n" + "系统: " + std::string(platform::os_name()) + " (" +
         platform::machine_architecture() + ")\r\n" + "计算机名: " + env.computer_name + "\r\n" +
         "下载路径: " + (dl_path.empty() ? std::string("(默认下载目录)") : dl_path) + "\r\n" +
         "下载盘剩余: " + free_space_text(dl_path) + "\r\n";
}

bool same_account(const std::optional<StationAccount>& a, const std::optional<StationAccount>& b) {
  if (!a || !b) return !a && !b;
  return a->uid == b->uid && a->generation == b->generation;
}

std::optional<StationAccount> account_now(const AccountState& account) {
  auto current = account.current_account();
  if (!current) return std::nullopt;
  return current.value();
}

// Every file and folder below `folder`, as "/"-separated names relative to it, parents first.
void list_below(const fs::path& folder, const std::string& prefix, std::vector<std::pair<std::string, bool>>& out,
                std::error_code& ec) {
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec) return;
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = prefix + utf8_text(e.path().filename());
    const bool dir = e.is_directory(ec) && !e.is_symlink(ec);
    if (ec) return;
    out.emplace_back(name, dir);
    if (dir) list_below(e.path(), name + "/", out, ec);
    if (ec) return;
  }
}

}  // namespace

void cleanup_diag_staging(const fs::path& staging, const fs::path& temp_dir) {
  std::error_code ec;
  const fs::path real_staging = fs::canonical(staging, ec);
  if (ec) return;
  const fs::path real_temp = fs::canonical(temp_dir, ec);
  if (ec) return;
  const std::string name = utf8_text(real_staging.filename());
  if (real_staging.parent_path() != real_temp || name.rfind(kDiagStagingPrefix, 0) != 0 || !is_valid_utf8(name)) return;
  fs::remove_all(real_staging, ec);
}

DiagStaging::DiagStaging(DiagStaging&& other) noexcept
    : temp_dir_(std::move(other.temp_dir_)),
      path_(std::exchange(other.path_, {})),
      temp_(std::move(other.temp_)),
      owner_name_(std::move(other.owner_name_)),
      owner_(std::move(other.owner_)) {}

DiagStaging::~DiagStaging() {
  if (path_.empty()) return;
  cleanup_diag_staging(path_, temp_dir_);
  owner_.reset();  // Windows removes no file that is still open
  std::error_code ignored;
  temp_.remove_file(owner_name_, ignored);
}

Result<DiagStaging> DiagStaging::create(const fs::path& temp_dir, std::uint64_t start_ms) {
  auto id = random_id();
  if (!id) return id.take_error();
  const std::string name =
      writer_temp_name(std::string(kDiagStagingPrefix) + std::to_string(start_ms) + "_", id.value());
  DiagStaging staging;
  std::error_code ec;
  staging.temp_ = platform::FolderHandle::open(temp_dir, ec);
  if (ec) return fail(std::string(kStagingCreateFailedText));
  staging.owner_name_ = name + std::string(kDiagStagingLockSuffix);
  staging.owner_ =
      staging.temp_.open_file(staging.owner_name_, platform::FileAccess::CreateNew, ec, platform::kPrivateFileMode);
  if (ec) return fail(std::string(kStagingCreateFailedText));
  // A sweep that took the owner file in that moment removes it: it is not ours any more.
  if (!mark_new_temp(staging.temp_, staging.owner_name_, staging.owner_))
    return fail(std::string(kStagingCreateFailedText));
  staging.temp_dir_ = temp_dir;
  if (!make_private_folder(temp_dir / name)) {
    staging.owner_.reset();
    staging.temp_.remove_file(staging.owner_name_, ec);
    staging.temp_dir_.clear();
    return fail(std::string(kStagingCreateFailedText));
  }
  staging.path_ = temp_dir / name;
  return staging;
}

Status zip_folder_contents(const fs::path& folder, const fs::path& archive, const std::vector<std::string>& required) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  list_below(folder, "", entries, ec);
  if (ec) return fail(platform::os_error_text(ec));
  // A package that lost a file on the way is no package: nothing is made of it.
  for (const auto& name : required)
    if (std::find(entries.begin(), entries.end(), std::pair<std::string, bool>(name, false)) == entries.end())
      return fail(std::string(kArchiveFailedText));
  int err = 0;
  zip_t* zip = zip_open(utf8_text(archive).c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!zip) return fail(std::string(kArchiveFailedText));  // nothing was created
  bool ok = true;
  for (const auto& [name, dir] : entries) {
    if (dir) {
      ok = zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
    } else {
      zip_source_t* src = zip_source_file(zip, utf8_text(folder / fs::u8path(name)).c_str(), 0, -1);
      const zip_int64_t index = src ? zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (src && index < 0) zip_source_free(src);
      ok = index >= 0 &&
           zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) == 0;
    }
    if (!ok) break;
  }
  if (ok && zip_close(zip) == 0) return {};
  // libzip writes to a temporary file and renames it at the close: discarding leaves nothing,
  // and a half-renamed archive is ours to remove (ZIP_EXCL proved the name was free).
  zip_discard(zip);
  fs::remove(archive, ec);
  return fail(std::string(kArchiveFailedText));
}

Result<json> export_diagnostics_package(const ExportRequest& request, const ExportEnv& env) {
  const std::uint64_t start_ms = env.now_ms();
  if (g_export_running.exchange(true)) return fail(std::string(kExportBusyText));
  struct Release {
    ~Release() { g_export_running.store(false); }
  } release;

  const auto captured = account_now(*env.account);
  auto staged = DiagStaging::create(env.temp_dir, start_ms);
  if (!staged) return staged.take_error();
  const fs::path& staging = staged->path();
  // What this export writes itself, which the archive must hold.
  std::vector<std::string> required = {std::string(kJoinReportFileName), std::string(kJoinRecordFileName),
                                       std::string(kPackageNoticeFileName)};

  const json cfg = env.config_snapshot();
  const json sources = list_diagnostic_sources(cfg, env.game_folders, env.clock);
  auto collected =
      export_join_and_game_logs(GameLogExportInput{cfg, staging, sources, request.source_id, request.allow_unverified,
                                                   env.data_dir, env.clock.local_now()},
                                *env.account);
  if (!collected) return collected.take_error();

  env.write_log("download.log", "DIAG 开始导出诊断包");
  json entries = json::array();
  for (auto name : kClientLogs) {
    const json record = copy_log_for_package(env.data_dir / "logs", name, staging / std::string(name));
    const json* result = record.contains("result") ? &record["result"] : nullptr;
    if (result && result->contains("copiedBytes") && (*result)["copiedBytes"].is_number_unsigned()) {
      entries.push_back({{"copied_bytes", (*result)["copiedBytes"]}, {"file", name}});
      required.emplace_back(name);
    } else {
      const bool has_text = record.contains("error") && record["error"].is_string();
      entries.push_back(
          {{"error", has_text ? record["error"] : json("读取日志失败")}, {"file", name}, {"os_error", nullptr}});
    }
  }

  json status = download_directory_stats(cfg, *env.sessions, request.app_version);
  redact_json_strings(status);
  if (auto st = write_staging_file(staging, "运行与下载状态.json", pretty(status)); !st) return st.take_error();
  if (auto st = write_staging_file(staging, "日志收集结果.json", pretty(entries)); !st) return st.take_error();
  required.insert(required.end(), {"运行与下载状态.json", "日志收集结果.json"});
  const std::string dl_path =
      cfg.contains("dlPath") && cfg["dlPath"].is_string() ? cfg["dlPath"].get<std::string>() : "";
  RedactMachine machine = current_machine();
  machine.computer = env.computer_name;
  if (write_staging_file(staging, "环境信息.txt", redact_secrets(environment_text(env, dl_path), machine)))
    required.emplace_back("环境信息.txt");

  if (!same_account(captured, account_now(*env.account))) return fail(std::string(kExportAccountChangedText));

  // Many desktops have no Desktop folder: the system cannot give one, so the temporary folder takes it.
  std::error_code desktop_ec;
  const bool desktop_usable = env.desktop && fs::is_directory(*env.desktop, desktop_ec);
  const fs::path archive = (desktop_usable ? *env.desktop : env.temp_dir) /
                           fs::u8path("岚途客下载站_诊断_" + std::to_string(start_ms) + ".zip");
  if (!zip_folder_contents(staging, archive, required)) return json{{"ok", false}, {"error", kArchiveFailedText}};

  const bool copied = env.copy_to_clipboard && env.copy_to_clipboard(archive);
  if (env.reveal) env.reveal(archive);
  env.write_log("download.log", "DIAG 已导出诊断包 " + utf8_text(archive.filename()));
  const json& result = collected.value();
  return json{{"ok", true},
              {"path", lossy_utf8(utf8_text(archive))},
              {"copied", copied},
              {"warning", result.contains("warning") ? result["warning"] : json(nullptr)},
              {"classification", result.contains("classification") ? result["classification"] : json(nullptr)}};
}

}  // namespace qel
