#pragma once
// The download engine: one GET per call into "{target}.part", resumed from the part when
// its record belongs to this request, checked against the answer, verified by SHA-256 and
// moved over the target. Every ending leaves a log line and says what was kept.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/http.hpp"
#include "downloads/sessions.hpp"
#include "downloads/file_move.hpp"
#include "platform/result.hpp"

namespace qel {

// What a download needs from the rest of the application.
struct DownloadEnv {
  EventSink* events = nullptr;                         // dl:progress
  std::function<std::string()> auth_token;             // the current Cfg authToken, "" when none
  HttpClientConfig client_base;                        // route/CA of the site in tests; {} otherwise
  std::optional<std::filesystem::path> downloads_dir;  // used when `dir` is empty
  MoveFn move;    // the final move's single attempt; empty: a rename inside the opened folder
  SleepFn sleep;  // waits between move attempts
};

struct DownloadInputs {
  std::string part_path;
  std::optional<std::string> expect_sha256;  // as the page sent it
  std::string name;                          // as the page sent it
  std::string url;
  std::string* phase = nullptr;  // shared with dl_file's failure line
  const DownloadLockGuard* guard = nullptr;
  std::string file_name;
  std::filesystem::path dest;
  std::filesystem::path download_dir;
};

// A result object for the page, or an error text that dl_file logs and rejects with.
using DownloadOutcome = Result<nlohmann::json>;

DownloadOutcome run_download(const DownloadInputs& in, const DownloadEnv& env);

// Whole file size from an accepted answer, or the sentence that refuses it.
Result<std::uint64_t> check_resume_response(std::uint16_t status, const std::optional<std::string>& content_range,
                                            std::optional<std::uint64_t> content_length, std::uint64_t resume_offset);

// The size a 416 names: the text after the last "/", 0 when absent or not a number.
std::uint64_t range_size_416(const std::optional<std::string>& content_range);

// The sentence for an answer from 400 up (416 is handled before).
std::string http_status_sentence(int status);

// The disk-space sentence when `free` is below what `total` needs, else nothing.
std::optional<std::string> disk_space_shortfall(std::uint64_t total, std::uint64_t free);

// Page arguments of dl_file.
struct DlFileArgs {
  std::string url;
  std::optional<std::string> dir;
  std::string name;
  std::optional<std::string> expect_sha256;
};

// The whole dl_file command: checks, folder, lock, BEGIN, engine, FAIL, release.
DownloadOutcome dl_file(const DlFileArgs& args, DlSessions& sessions, const DownloadEnv& env);

// {"cancelled": 1|0}
nlohmann::json dl_cancel(DlSessions& sessions, const std::string& url, const std::string& name);

}  // namespace qel
