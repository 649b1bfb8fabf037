#include "diagnostics/download_stats.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "qel/build_config.hpp"
#include "downloads/part_meta.hpp"
#include "downloads/support.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kMaxEntriesExamined = 2000;
constexpr std::size_t kMaxListed = 50;

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string machine_arch() {
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

json exe_path() {
  std::error_code ec;
  const auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? json(nullptr) : json(lossy_utf8(p.string()));
}

struct PartialScan {
  json files = json::array();
  bool truncated = false;
  json error = nullptr;
};

PartialScan scan_partials(const std::string& folder) {
  PartialScan scan;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    scan.error = platform::os_error_text(ec);
    return scan;
  }
  std::size_t examined = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (examined == kMaxEntriesExamined || scan.files.size() == kMaxListed) {
      scan.truncated = true;
      break;
    }
    ++examined;
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
    const std::string full = it->path().string();
    scan.files.push_back({{"name", lossy_utf8(name)},
                          {"file", describe_file_state(it->path())},
                          {"expected_sha256", text_or_null(read_part_expected_sha256(full))}});
  }
  if (ec) scan.error = platform::os_error_text(ec);  // a listing that broke off counts as its last failure
  return scan;
}

}  // namespace

json download_directory_stats(const json& cfg, const DlSessions& sessions, std::string_view app_version) {
  std::string folder;
  if (auto it = cfg.find("dlPath"); it != cfg.end() && it->is_string()) folder = it->get<std::string>();

  json configured = nullptr;
  if (auto it = cfg.find("dlThreads"); it != cfg.end() && (it->is_number_unsigned() || (it->is_number_integer() && *it >= 0)))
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

  PartialScan partials;
  json directory = nullptr, free_bytes = nullptr;
  if (!folder.empty()) {
    partials = scan_partials(folder);
    directory = describe_file_state(folder);
    if (auto free = disk_free_bytes(folder)) free_bytes = *free;
  }
  const long threads = ::sysconf(_SC_NPROCESSORS_ONLN);

  return json{{"schema", 1},
              {"app_version", std::string(app_version)},
              {"native_version", build::kVersion},
              {"process_id", static_cast<std::int64_t>(::getpid())},
              {"exe_path", exe_path()},
              {"os", "linux"},
              {"arch", machine_arch()},
              {"cpu_threads", threads > 0 ? json(threads) : json(nullptr)},
              {"download_path", folder},
              {"download_directory", directory},
              {"free_bytes", free_bytes},
              {"configured_parallel", configured},
              {"pending_count", pending},
              {"active_tasks", std::move(active)},
              {"active_total", active_total},
              {"partial_files", std::move(partials.files)},
              {"partial_scan_truncated", partials.truncated},
              {"partial_scan_error", partials.error},
              {"limits",
               {{"log_file_bytes", 1048576}, {"log_generations", 2}, {"log_categories", 3}, {"partial_files_max", 50}}},
              {"notice", kDownloadStatsNotice}};
}

}  // namespace qel
