#include "diagnostics/game_log_export.hpp"

#include <array>

#include "core/private_file.hpp"
#include "core/redact.hpp"
#include "join/join_diagnostic.hpp"
#include "diagnostics/log_copy.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/utf8_path.hpp"
#include "core/ascii.hpp"

namespace qel {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kGameLogs = {"beamng.log",          "beamng.1.log",          "beamng.2.log",
                                                       "beamng-launcher.log", "beamng-launcher.1.log", "console.log"};
constexpr std::array<std::string_view, 2> kLauncherLogs = {"Launcher.log", "Launcher.log.old"};
constexpr std::string_view kLauncherNotice =
    "启动器目录优先取已配置工作目录，其次为已配置启动器位置或Resources父目录；只读取两个固定日志名，不推断其属于本次游戏。";
constexpr std::string_view kReportNotice =
    "current_runtime仅表示目录与运行游戏匹配，不代表已进入服务器；未核对/历史日志不可用于断言本次故障。";
constexpr std::string_view kNoRecordNotice = "当前账号没有可用的进服记录；旧版客户端未记录的故障无法补回。";
constexpr std::string_view kPackageNotice =
    "此包仅收集限定日志与当前账号最近进服摘要，不含认证文件、密码或令牌；日志中的聊天和认证行会排除。";
constexpr std::string_view kMainLogFailedWarning = "本次游戏主日志读取失败，包内已记录原因。";
constexpr std::string_view kUnconfirmedWarning = "未确认本次游戏日志，包内已标注缺失、历史或待核对状态。";

std::string text_member(const json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json copy_all(const fs::path& from, const fs::path& into, const auto& names) {
  json records = json::array();
  for (auto name : names) records.push_back(copy_log_for_package(from, name, into / std::string(name)));
  return records;
}

}  // namespace

Status write_staging_file(const fs::path& dir, std::string_view name, std::string_view bytes) {
  std::error_code ec;
  auto folder = platform::FolderHandle::open(dir, ec);
  platform::FileHandle file;
  if (!ec) file = folder.open_file(name, platform::FileAccess::Rewrite, ec, 0600);
  if (!ec) platform::write_all(file, bytes, ec);
  if (ec) return fail(std::string(kStagingWriteFailedText));
  return {};
}

std::optional<fs::path> launcher_log_folder(const json& cfg) {
  if (auto dir = text_member(cfg, "launcherWorkingDir"); !dir.empty()) return fs::u8path(dir);
  if (auto exe = text_member(cfg, "launcherPath"); !exe.empty() && fs::u8path(exe).has_parent_path())
    return fs::u8path(exe).parent_path();
  if (auto dl = text_member(cfg, "dlPath"); !dl.empty()) {
    fs::path p = fs::u8path(dl);
    if (p.filename().empty()) p = p.parent_path();  // a trailing separator
    if (ascii_iequals(utf8_text(p.filename()), "Resources")) return p.parent_path();
  }
  return std::nullopt;
}

Result<json> export_join_and_game_logs(const GameLogExportInput& in, const AccountState& account) {
  std::string classification = "missing";
  json selection = nullptr;
  json game_files = json::array();
  if (in.source_id) {
    const json* chosen = nullptr;
    if (auto it = in.sources.find("candidates"); it != in.sources.end() && it->is_array())
      for (const auto& c : *it)
        if (c.is_object() && c.contains("id") && c["id"] == *in.source_id) {
          chosen = &c;
          break;
        }
    if (!chosen) return fail(std::string(kSourceChangedText));
    const bool verified = chosen->value("runtimeVerified", json(false)) == true;
    if (!verified && !in.allow_unverified) return fail(std::string(kSourceUnverifiedText));
    classification = verified                                           ? "current_runtime"
                     : chosen->value("historical", json(false)) == true ? "historical"
                                                                        : "unverified";
    selection = *chosen;
    const fs::path game_folder = in.staging / (verified ? "game-current" : "game-unverified");
    if (!make_private_folder(game_folder)) return fail(std::string(kStagingWriteFailedText));
    const json& root = (*chosen)["root"];
    game_files = copy_all(root.is_string() ? fs::u8path(root.get<std::string>()) : fs::path(), game_folder, kGameLogs);
  }

  json launcher_files = json::array();
  if (auto folder = launcher_log_folder(in.cfg)) {
    const fs::path into = in.staging / "beammp-launcher";
    if (!make_private_folder(into)) return fail(std::string(kStagingWriteFailedText));
    launcher_files = copy_all(*folder, into, kLauncherLogs);
  }

  json report = {{"classification", classification},
                 {"discovered", in.sources},
                 {"exportedAt", in.local_now},
                 {"gameFiles", game_files},
                 {"launcherFiles", launcher_files},
                 {"launcherNotice", kLauncherNotice},
                 {"limits", {{"bytesPerLog", 1048576}, {"candidates", 12}, {"gameFiles", 6}, {"launcherFiles", 2}}},
                 {"notice", kReportNotice},
                 {"schema", 2},
                 {"selection", selection}};
  redact_json_strings(report);
  if (auto st = write_staging_file(in.staging, kJoinReportFileName,
                                   report.dump(2, ' ', false, json::error_handler_t::replace));
      !st)
    return st.take_error();

  json snapshot;
  if (auto record = load_join_diagnostic(in.data_dir, account)) {
    snapshot = std::move(*record);
    snapshot.erase("owner");
    redact_json_strings(snapshot);
  } else {
    snapshot = {{"notice", kNoRecordNotice}};
  }
  if (auto st = write_staging_file(in.staging, kJoinRecordFileName,
                                   snapshot.dump(2, ' ', false, json::error_handler_t::replace));
      !st)
    return st.take_error();

  std::string_view warning = kUnconfirmedWarning;
  if (classification == "current_runtime")
    warning = !game_files.empty() && game_files[0].contains("result") && !game_files[0]["result"].is_null()
                  ? std::string_view()
                  : kMainLogFailedWarning;
  const std::string notice = std::string(warning) + "\n" + std::string(kPackageNotice) + "\n";
  if (auto st = write_staging_file(in.staging, kPackageNoticeFileName, notice); !st) return st.take_error();
  return json{{"classification", classification}, {"warning", warning}};
}

}  // namespace qel
