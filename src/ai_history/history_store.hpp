#pragma once
// The assistant's chat history per site account, in `ai-history` under the data folder:
// `<uid>.json` (the latest envelope), `<uid>.previous.json` (a one-step backup) and
// `<uid>.damaged-<id>.json` (former main files that could not be read as an envelope).
// Every file there is protected for the current user; nothing stored is ever lost or
// overwritten with other content.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::size_t kHistoryEnvelopeLimit = 33554432;  // compact JSON of one save
inline constexpr std::size_t kHistoryFileLimit = 67108864;      // a stored file
inline constexpr std::string_view kHistoryFolder = "ai-history";
// Names the protection actually applied: Windows seals the payload with DPAPI for the current
// user, Linux with AES-256-GCM under the user's own key file. Only a label: a stored file is
// read by its payload, whatever it says (files written on the other system, or before the
// label changed, stay readable).
inline constexpr std::string_view kHistoryProtection =
    platform::kOnWindows ? "Windows DPAPI CurrentUser" : "AES-256-GCM CurrentUser";

namespace history_text {
inline constexpr std::string_view kOtherOwner = "会话所属账号已变化，未保存到其他账号";
inline constexpr std::string_view kOldTooLarge = "旧会话文件过大，原文件保留";
inline constexpr std::string_view kCannotProtect = "无法加密本机会话，未写入明文副本";
inline constexpr std::string_view kCannotSerialiseProtected = "会话无法加密";
inline constexpr std::string_view kInvalidEnvelope = "会话记录格式无效";
inline constexpr std::string_view kCannotSerialise = "会话无法保存";
inline constexpr std::string_view kTooLarge = "本机会话超过32MB，请导出备份后清理回收站；本次内容仍在窗口中";
inline constexpr std::string_view kStoredTooLarge = "旧会话文件超过限制，未覆盖；请先保留该文件并处理";
inline constexpr std::string_view kCannotReadOld = "无法读取旧会话，未覆盖原文件；请检查权限或文件占用";
inline constexpr std::string_view kCannotDecrypt = "旧会话无法解密，未覆盖";
inline constexpr std::string_view kNewerStored = "已有更新的会话记录，未覆盖；请重新连接";
inline constexpr std::string_view kDamagedNotCleaned = "会话已更新，但旧损坏备份未能清理，请检查文件占用";
inline constexpr std::string_view kRecovered = "已从上一份本机会话备份恢复";
inline constexpr std::string_view kUnreadable = "本机会话文件无法读取，原文件已保留；将尝试浏览器副本";
inline constexpr std::string_view kExportInvalid = "会话记录无效";
inline constexpr std::string_view kExportLocation = "导出位置无效";
inline constexpr std::string_view kExportSerialise = "导出内容无效";
}  // namespace history_text

struct HistoryEnv {
  std::filesystem::path data_dir;
  AccountState* account = nullptr;
  // Load and save hold it from start to end, so a load never sees half a save.
  std::mutex* lock = nullptr;
  // The protection key; the user's own when absent.
  std::optional<std::filesystem::path> key_file;
};

// The page's record is usable: `version` the integer 1 and `sessions` an array.
bool is_valid_history_envelope(const nlohmann::json& envelope);
// Ids of the conversations in `sessions` and `trash` together.
std::set<std::string> collect_session_ids(const nlohmann::json& envelope);
// `savedAt` when it is an integer of 0 or more, else 0.
std::uint64_t history_saved_time(const nlohmann::json& envelope);

// What a save goes by in a stored envelope: the three rules above.
struct EnvelopeFacts {
  bool valid = false;
  std::uint64_t saved_at = 0;
  std::set<std::string> ids;
  bool operator==(const EnvelopeFacts&) const = default;
};
EnvelopeFacts envelope_facts(const nlohmann::json& envelope);
// The same of an envelope's JSON text, read without building all of it; text that is not JSON
// gives the facts of no envelope.
EnvelopeFacts envelope_facts(std::string_view text);

// The protected file for plain content, and back (nothing when it cannot be recovered).
Result<std::string> protect_history(std::string_view plain, const HistoryEnv& env);
std::optional<std::string> unprotect_history(std::string_view stored, const HistoryEnv& env);

// {envelope, recovered, warning}
Result<nlohmann::json> ai_history_load(const HistoryEnv& env, const std::string& owner_uid);
// {saved: true, bytes}
Result<nlohmann::json> ai_history_save(const HistoryEnv& env, const std::string& owner_uid,
                                       const nlohmann::json& envelope);

// Where the user wants the export; nothing when the dialog was closed without a choice, an
// empty path when the choice is no local file.
using ExportLocationPicker = std::function<std::optional<std::filesystem::path>()>;
// {saved: true}, or {saved: false, cancelled: true} when the dialog was closed.
Result<nlohmann::json> ai_history_export(const HistoryEnv& env, const std::string& owner_uid,
                                         const nlohmann::json& envelope, const ExportLocationPicker& pick);

}  // namespace qel
