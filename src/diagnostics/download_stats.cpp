#include "diagnostics/download_stats.hpp"

#include <cerrno>
#include <filesystem>

#include "qel/build_config.hpp"
#include "downloads/part_meta.hpp"
#include "platform/file_info.hpp"
#include "platform/env.hpp"
#include "platform/folder_handle.hpp"
#include "platform/machine.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kMaxEntriesExamined = 2000;
constexpr std::size_t kMaxListed = 50;

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json exe_path() {
  const auto p = platform::own_executable_path();
  return p ? json(lossy_utf8(utf8_text(*p))) : json(nullptr);
}

json scan_folder(const fs::path& folder) {
  std::error_code ec;
  const platform::FolderHandle opened = platform::FolderHandle::open(folder, ec);
  if (ec)
    return {{"partial_files", json::array()},
            {"partial_scan_truncated", false},
            {"partial_scan_error", platform::os_error_text(ec)}};
  // One entry more than the scan examines, so that it sees the folder go on.
  std::vector<std::string> names = opened.entry_names(ec, kMaxEntriesExamined + 1);
  std::vector<ListedEntry> entries;
  entries.reserve(names.size() + 1);
  for (auto& name : names) entries.push_back(ListedEntry{std::move(name), std::nullopt});
  // A failed read ends the listing; the scan reports it after the names read before it.
  if (ec) entries.push_back(ListedEntry{{}, platform::os_error_text(ec)});
  std::size_t at = 0;
  return scan_partial_files(folder, [&]() -> std::optional<ListedEntry> {
    if (at == entries.size()) return std::nullopt;
    return std::move(entries[at++]);
  });
}

}  // namespace

json scan_partial_files(const fs::path& folder, const NextListedEntry& next) {
  json files = json::array();
  bool truncated = false;
  json error = nullptr;
  std::size_t examined = 0;
  while (auto entry = next()) {
    if (examined == kMaxEntriesExamined || files.size() == kMaxListed) {
      truncated = true;
      break;
    }
    ++examined;
    if (entry->error) {
      error = *entry->error;
      continue;
    }
    const std::string& name = entry->name;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
    const fs::path full = folder / name;
    files.push_back({{"name", lossy_utf8(name)},
                     {"file", describe_file_state(full)},
                     {"expected_sha256", text_or_null(read_part_expected_sha256(utf8_text(full)))}});
  }
  return {{"partial_files", std::move(files)}, {"partial_scan_truncated", truncated}, {"partial_scan_error", error}};
}

json download_directory_stats(const json& cfg, const DlSessions& sessions, std::string_view app_version) {
  std::string folder;
  if (auto it = cfg.find("dlPath"); it != cfg.end() && it->is_string()) folder = it->get<std::string>();

  json configured = nullptr;
  if (auto it = cfg.find("dlThreads");
      it != cfg.end() && (it->is_number_unsigned() || (it->is_number_integer() && *it >= 0)))
    configured = *it;
  std::size_t pending = 0;
  if (auto it = cfg.find("pendingTasks"); it != cfg.end() && it->is_array()) pending = it->size();

  json active = json::array();
  std::size_t active_total = 0;
  for (const auto& [key, cancel] : sessions.entries()) {
    if (key.rfind("target:", 0) == 0) continue;
    if (active_total++ >= kMaxListed) continue;
    const auto bar = key.rfind('|');
    active.push_back({{"name", bar == std::string::npos ? key : key.substr(bar + 1)}, {"cancel_requested", cancel}});
  }

  json partials = {
      {"partial_files", json::array()}, {"partial_scan_truncated", false}, {"partial_scan_error", nullptr}};
  json directory = nullptr, free_bytes = nullptr;
  if (!folder.empty()) {
    const fs::path path = fs::u8path(folder);
    partials = scan_folder(path);
    directory = describe_file_state(path);
    if (auto free = platform::disk_free_bytes(path)) free_bytes = *free;
  }
  const long threads = platform::online_processor_count();

  return json{{"schema", 1},
              {"app_version", std::string(app_version)},
              {"native_version", build::kVersion},
              {"process_id", static_cast<std::int64_t>(::getpid())},
              {"exe_path", exe_path()},
              {"os", std::string(platform::os_name())},
              {"arch", platform::machine_architecture()},
              {"cpu_threads", threads > 0 ? json(threads) : json(nullptr)},
              {"download_path", folder},
              {"download_directory", directory},
              {"free_bytes", free_bytes},
              {"configured_parallel", configured},
              {"pending_count", pending},
              {"active_tasks", std::move(active)},
              {"active_total", active_total},
              {"partial_files", std::move(partials["partial_files"])},
              {"partial_scan_truncated", partials["partial_scan_truncated"]},
              {"partial_scan_error", partials["partial_scan_error"]},
              {"limits",
               {{"log_file_bytes", 1048576}, {"log_generations", 2}, {"log_categories", 3}, {"partial_files_max", 50}}},
              {"notice", kDownloadStatsNotice}};
}

}  // namespace qel
