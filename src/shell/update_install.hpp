#pragma once
// Installing a newer release of the client: the page's claims are checked against the
// site's manifest and the package itself, the package is staged, the running executable is
// backed up, and a detached script (PowerShell on Windows, sh elsewhere) swaps the executable
// once this process has ended.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"

namespace qel::update {

inline constexpr const char* kManifestPath = "/downloads/version.json";
inline constexpr const char* kManifestPlatformLinux = "linux-x64";
inline constexpr const char* kManifestPlatformWindows = "windows-x64";
inline const char* manifest_platform(bool windows = platform::kOnWindows) {
  return windows ? kManifestPlatformWindows : kManifestPlatformLinux;
}
inline constexpr const char* kManifestChannel = "stable";
inline constexpr std::size_t kManifestMaxBytes = 16384;
inline constexpr std::uint64_t kMinPackageBytes = 5242880;
inline constexpr std::uint16_t kElfMachineX86_64 = 62;
inline constexpr std::uint16_t kPeMachineAmd64 = 0x8664;

// -1, 0 or 1: the order of `v` relative to `current` (leading "v"/"V" removed, numeric parts).
int compare_versions(std::string_view v, std::string_view current);
// Relative to this build's version.
int compare_with_current_version(std::string_view v);

// The Machine field of a PE file header; nothing when unreadable or not PE.
std::optional<std::uint16_t> pe_machine_of(const std::filesystem::path& file);
// e_machine of a 64-bit little-endian ELF file; nothing otherwise.
std::optional<std::uint16_t> elf_machine_of(const std::filesystem::path& file);

// Whether the package begins as an executable of that system does: "MZ" on Windows, the ELF
// magic elsewhere.
bool has_executable_magic(const std::filesystem::path& file, bool windows = platform::kOnWindows);
// Whether it is an x86-64 executable of that system: a PE file for AMD64 on Windows, an ELF
// executable for x86-64 elsewhere.
bool is_x86_64_executable(const std::filesystem::path& file, bool windows = platform::kOnWindows);

// Checks a fetched manifest body (version, digest, platform, channel, link); the platform must be the one of
// `windows`. The error is a reason for tests and logs of our own; the page only ever sees
// one sentence.
Status check_update_manifest(std::string_view body, const std::string& expected_version,
                             const std::string& expected_sha256, bool windows = platform::kOnWindows);
// GET the manifest from the site (15 s in total; redirects only to the site's own secure
// host), at most 16,384 bytes, then check it. `base` carries test routing only.
Status verify_update_manifest(const std::string& expected_version, const std::string& expected_sha256,
                              const HttpClientConfig& base = {});

// A PowerShell single-quoted literal; the typographic single quotes, which PowerShell also
// takes as quotes, are doubled like ' so that no path text can end the literal.
std::string powershell_quote(std::string_view text);
// A POSIX sh single-quoted word.
std::string sh_quote(std::string_view text);

struct ScriptParams {
  std::string source;           // the staged copy
  std::string target;           // the running executable
  std::string stage;            // target + ".new"
  std::string download;         // the package the pages downloaded
  std::string result;           // logs/update.log
  std::string script;           // the script's own path
  std::string expected_sha256;  // the verified manifest's digest
  unsigned owner_pid = 0;
  int wait_seconds = 120;
  int attempts = 60;
  int pause_seconds = 1;
};
// The replacement script (POSIX sh).
std::string update_script(const ScriptParams& p);
// The Windows replacement script (PowerShell), values through powershell_quote. It takes the
// digest from the staged copy itself and removes itself by its own path, so `expected_sha256`
// and `script` are not written into it.
std::string update_script_windows(const ScriptParams& p);
// The program and arguments that run the script: Windows PowerShell from the system folder
// with "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File", or /bin/sh. Nothing when
// the Windows system folder is unknown.
std::optional<std::vector<std::string>> update_script_command(
    const std::filesystem::path& script, bool windows, const std::optional<std::filesystem::path>& system_folder);
// The script file's name: "qel_update_{stamp}.ps1" or ".sh".
std::string update_script_name(const std::string& stamp, bool windows);

// The refusal of an installation asked for while another one runs or has been staged.
inline constexpr const char* kUpdateInProgressText = "更新正在进行，本次安装请求未执行，请等待当前更新完成";

// One installation per process: taken while one runs, kept for good once one has started its
// script (the client is quitting then, and a second script would race the first).
class InstallGate {
 public:
  // False while another installation runs or after one was staged.
  bool try_begin();
  void end(bool staged);

 private:
  std::mutex mutex_;
  bool running_ = false;
  bool staged_ = false;
};

struct InstallRequest {
  std::string tmp_path;
  std::optional<std::string> expect_version;
  std::optional<std::string> expect_sha256;
};

// Everything install_update touches outside itself.
struct InstallEnv {
  std::function<Status(const std::string& version, const std::string& sha256)> verify_manifest;
  std::function<std::optional<std::filesystem::path>()> own_executable;
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;
  std::function<std::uint64_t()> stamp;                          // ms since 1970
  std::function<void(std::string_view)> log;                     // a download.log line
  std::function<Status(const std::vector<std::string>&)> start;  // detached start of the script
  std::string current_version;
  unsigned pid = 0;
  // Windows packages, script and start; and where the system's programs are.
  bool windows = platform::kOnWindows;
  std::optional<std::filesystem::path> system_folder;
  ScriptParams timing;  // only wait_seconds, attempts and pause_seconds are used
  // Shared by every installation of the process (the handler keeps one in the app's state).
  std::shared_ptr<InstallGate> gate = std::make_shared<InstallGate>();

  // The real ones: site manifest, /proc/self/exe, app_data_dir, the temporary folder,
  // write_log_line, a detached /bin/sh.
  static InstallEnv system();
};

// {"ok": true} or {"ok": false, "error": sentence}. On success the caller quits the client.
// While another installation holds the gate, refused with kUpdateInProgressText at once.
nlohmann::json install_update(const InstallRequest& request, const InstallEnv& env);

}  // namespace qel::update
