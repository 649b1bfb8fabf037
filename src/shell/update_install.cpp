/*
 * Takes a downloaded package from an install request to a started replacement script.
 * install_update holds the gate while install_steps runs the checks in order: request fields, site
 * manifest, package bytes, version order. Only then are files written: the staged copy, the backup
 * of the running executable and the script. A refusal at any step returns JSON with one sentence
 * and ends the attempt. The script builders turn ScriptParams into text for sh or PowerShell, and
 * that script does the swap after this process has gone, leaving its outcome in the result file.
 */
#include "shell/update_install.hpp"

#include <array>
#include <climits>
#include <fstream>

#include "core/app_dirs.hpp"
#include "core/file_helpers.hpp"
#include "core/log.hpp"
#include "core/trusted_url.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/file_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8_path.hpp"
#include "platform/windows_commands.hpp"
#include "qel/build_config.hpp"
#include "shell/update_files.hpp"
#include "core/ascii.hpp"

namespace qel::update {

namespace {

namespace fs = std::filesystem;

// Sentences for the `error` field. kManifestFailed stands for whatever reason the manifest check
// gives, and kDigestMismatch serves both the package and its staged copy.
constexpr const char* kBadArguments = "更新清单缺少有效版本或 SHA256，已拒绝安装";
constexpr const char* kManifestFailed = "无法从官网核实更新版本和摘要，已停止安装，请稍后重试";
constexpr const char* kNoOwnPath = "无法定位当前程序";
constexpr const char* kPackageMissing = "更新包缺失";
constexpr const char* kNotAProgram = "更新包校验失败（不是有效的程序文件）";
constexpr const char* kWrongMachine = "更新包架构不匹配（不是当前平台的可执行文件），已拒绝安装";
constexpr const char* kDigestMismatch = "更新包校验失败（哈希与发布清单不一致），已拒绝安装";
constexpr const char* kBackupFailed = "无法保存当前版本备份，已停止更新";

// Empty parts are kept, so positions stay aligned: "1..2" gives "1", "" and "2", and empty text
// gives one empty part. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view v) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Reads digits up to the first other character: "3-beta" gives 3, while "beta" and "" give 0.
std::int64_t leading_number(std::string_view part) {
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    const int d = part[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. With n = 922337203685477580
    // a next digit 7 still fits exactly (INT64_MAX), while 8 makes the limit 922337203685477579
    // and the part counts as 0.
    if (n > (INT64_MAX - d) / 10) return 0;  // overflow counts as 0
    n = n * 10 + d;
  }
  return n;
}

// Removes a whole run of the given characters, not just one: "vv1.2" with "v" becomes "1.2".
std::string_view strip_leading(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

// Exactly `len` bytes from `offset` on; false when the file is shorter or cannot be read.
bool read_exact(std::ifstream& f, std::uint64_t offset, void* buf, std::size_t len) {
  // A read that hit the end leaves the stream in a failed state, in which the seek would do
  // nothing.
  f.clear();
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(static_cast<char*>(buf), static_cast<std::streamsize>(len));
  // A failed seek also ends here: the read then extracts nothing and gcount() is 0.
  return static_cast<std::size_t>(f.gcount()) == len;
}

std::ifstream open_for_check(const fs::path& file) { return std::ifstream(file, std::ios::binary); }

// The top byte is widened before its shift, since a value of 0x80 or more shifted by 24 does not
// fit a signed int.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

nlohmann::json refused(std::string sentence) { return {{"error", std::move(sentence)}, {"ok", false}}; }

// A missing key and a value of another type both become empty text, so a required field then fails
// its comparison instead of throwing.
std::string text_field(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Parts compare as numbers and missing ones count as 0: "v1.10" against "1.9" stops at 10 > 9 and
// gives 1, while "1.2" against "1.2.0" gives 0. Text after a part's digits has no weight, so
// "1.2.0-beta" equals "1.2.0". The prefix is removed from `v` alone; `current` must start with its
// number.
int compare_versions(std::string_view v, std::string_view current) {
  const auto a = split_dots(strip_leading(v, "vV"));
  const auto b = split_dots(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::int64_t x = i < a.size() ? leading_number(a[i]) : 0;
    const std::int64_t y = i < b.size() ? leading_number(b[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

int compare_with_current_version(std::string_view v) { return compare_versions(v, build::kVersion); }

std::optional<std::uint16_t> pe_machine_of(const fs::path& file) {
  std::ifstream f = open_for_check(file);
  if (!f) return std::nullopt;
  // The DOS header is 64 bytes long, and its last four bytes hold the offset of the PE header.
  unsigned char dos[64];
  if (!read_exact(f, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint32_t offset = le32(dos + 60);
  // The PE header may not overlap the DOS header, and the upper bound of 1 MiB keeps a damaged
  // offset from sending the read far into the file.
  if (offset < 64 || offset > 1048576) return std::nullopt;
  // Four signature bytes, "PE" and two zeros, followed by the two-byte Machine field. Bytes 0x64
  // 0x86 combine to 0x8664, which is kPeMachineAmd64.
  unsigned char pe[6];
  if (!read_exact(f, offset, pe, sizeof pe) || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
    return std::nullopt;
  return static_cast<std::uint16_t>(pe[4] | (pe[5] << 8));
}

std::optional<std::uint16_t> elf_machine_of(const fs::path& file) {
  std::ifstream f = open_for_check(file);
  if (!f) return std::nullopt;
  unsigned char hdr[64];  // the whole ELF64 file header
  if (!read_exact(f, 0, hdr, sizeof hdr)) return std::nullopt;
  if (hdr[0] != 0x7F || hdr[1] != 'E' || hdr[2] != 'L' || hdr[3] != 'F') return std::nullopt;
  if (hdr[4] != 2 /* 64-bit */ || hdr[5] != 1 /* little-endian */) return std::nullopt;
  // The two-byte fields e_type at 16 and e_machine at 18 can be combined low byte first because
  // hdr[5] has already been checked for little-endian.
  const unsigned type = hdr[16] | (hdr[17] << 8);
  if (type != 2 /* executable */ && type != 3 /* position-independent executable */) return std::nullopt;
  return static_cast<std::uint16_t>(hdr[18] | (hdr[19] << 8));
}

// Looks at the first bytes alone. install_steps asks this before is_x86_64_executable, so a file
// that is no program gets a different sentence from a program for another machine.
bool has_executable_magic(const fs::path& file, bool windows) {
  std::ifstream f = open_for_check(file);
  if (!f) return false;
  unsigned char magic[4];
  if (windows) return read_exact(f, 0, magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
  return read_exact(f, 0, magic, sizeof magic) && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' &&
         magic[3] == 'F';
}

// An empty optional never equals a machine number, so an unreadable or malformed file gives false.
bool is_x86_64_executable(const fs::path& file, bool windows) {
  return windows ? pe_machine_of(file) == kPeMachineAmd64 : elf_machine_of(file) == kElfMachineX86_64;
}

// Stops at the first difference. The values in `manifest` are outside input, so each is read with
// a type check before use.
Status check_update_manifest(std::string_view body, const std::string& expected_version,
                             const std::string& expected_sha256, bool windows) {
  const auto read = read_json(body);
  if (!read) return fail("manifest is not JSON");
  const nlohmann::json& manifest = read.value();
  if (!manifest.is_object()) return fail("manifest is not an object");
  const std::string version = text_field(manifest, "version");
  const std::string sha = text_field(manifest, "sha256");
  // This compares text, not numbers: "v1.2.0" matches "1.2.0", but "1.2" does not, although
  // compare_versions ranks those two as equal.
  if (strip_leading(version, "v") != strip_leading(expected_version, "v")) return fail("version differs");
  // Hex digits may come in either case, so the digests are compared without regard to it.
  if (!ascii_iequals(sha, expected_sha256)) return fail("sha256 differs");
  if (text_field(manifest, "platform") != manifest_platform(windows)) return fail("platform differs");
  if (text_field(manifest, "channel") != kManifestChannel) return fail("channel differs");
  // The link is optional: a manifest without one passes, but a link given as text must belong to
  // the site.
  if (auto url = manifest.find("url"); url != manifest.end() && url->is_string()) {
    if (!is_trusted_site_url(url->get<std::string>())) return fail("url is not the site's");
  }
  return {};
}

Status verify_update_manifest(const std::string& expected_version, const std::string& expected_sha256,
                              const HttpClientConfig& base) {
  HttpClientConfig config = base;
  // Set on a copy, so the caller's `base` keeps its own timeout and redirect rule.
  config.total_timeout = std::chrono::seconds(15);
  // Redirects are followed only while they stay on the site's own secure host.
  config.redirects = RedirectRule::with(trusted_redirect_policy);
  auto client = HttpClient::create(config);
  if (!client) return fail("client: " + client.error());
  HttpRequest request;
  request.url = site_origin() + kManifestPath;
  auto exchange = (*client)->open(request);
  if (!exchange) return fail("request: " + exchange.error().message);
  const int status = exchange.value()->head().status;
  // A redirect that was not followed also ends here, as its 3xx status lies outside 200 to 299.
  if (status < 200 || status > 299) return fail("status " + std::to_string(status));
  std::string body;
  for (;;) {
    auto piece = exchange.value()->next_piece();
    if (!piece) return fail("body: " + piece.error().message);
    if (piece->end()) break;
    body += piece->data;
    // Checked after each piece, so an endless body is dropped soon after the limit instead of
    // filling memory. Exactly 16384 bytes are still accepted.
    if (body.size() > kManifestMaxBytes) return fail("manifest too large");
  }
  return check_update_manifest(body, expected_version, expected_sha256);
}

std::string powershell_quote(std::string_view text) { return "'" + platform::powershell_escape_quotes(text) + "'"; }

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // No escape exists inside single quotes in sh, so the word is closed, an escaped quote added
    // and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The values go into quoted assignments at the top, and the fixed body below uses them only
// through "$name". A path with spaces, quotes or dollar signs therefore stays data. A new value
// should follow the same way.
std::string update_script(const ScriptParams& p) {
  std::string s;
  s += "#!/bin/sh\n";
  // Replaces the inherited search path, so that sha256sum, cp, mv and the others come from the
  // system folders.
  s += "PATH=/usr/bin:/bin\nexport PATH\n";
  s += "source=" + sh_quote(p.source) + "\n";
  s += "target=" + sh_quote(p.target) + "\n";
  s += "stage=" + sh_quote(p.stage) + "\n";
  s += "download=" + sh_quote(p.download) + "\n";
  s += "owner=" + std::to_string(p.owner_pid) + "\n";
  s += "result=" + sh_quote(p.result) + "\n";
  s += "script=" + sh_quote(p.script) + "\n";
  // sha256sum prints lower-case digits and the script's `=` is case-sensitive, so an upper-case
  // digest would never match.
  s += "expected=" + sh_quote(ascii_lower_case(p.expected_sha256)) + "\n";
  // The wait loop sleeps 0.2 s a turn, hence five ticks a second: 120 seconds become 600 ticks.
  s += "wait_ticks=" + std::to_string(p.wait_seconds * 5) + "\n";
  s += "attempts=" + std::to_string(p.attempts) + "\n";
  s += "pause=" + std::to_string(p.pause_seconds) + "\n";
  // alive() cuts the stat line after its last ") " because a process name may contain spaces, and
  // counts a zombie as ended. Each attempt copies to `stage` beside the target, checks the hash,
  // sets the old file's mode (755 if unknown) and renames over the target, so the target is never
  // half written. The hash is checked again after the rename. SUCCESS is written before the new
  // program starts, and the source and download are deleted only after that, while fail() leaves
  // both in place.
  s += R"SH(
fail() {
  printf 'FAILED %s\n' "$1" > "$result"
  rm -f -- "$stage" 2>/dev/null
  exit 1
}
digest() {
  sha256sum < "$1" 2>/dev/null | cut -c1-64
}
alive() {
  [ -r "/proc/$owner/stat" ] || return 1
  state=$(sed -e 's/^.*) //' "/proc/$owner/stat" 2>/dev/null | cut -d ' ' -f 1)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# The staged copy must still be exactly the package the site's manifest announced.
[ "$(digest "$source")" = "$expected" ] || fail "Staged copy hash mismatch"

n=0
while alive && [ "$n" -lt "$wait_ticks" ]; do
  sleep 0.2
  n=$((n + 1))
done
alive && fail "Original process did not exit"

mode=$(stat -c %a -- "$target" 2>/dev/null) || mode=755
i=0
installed=0
last=""
while [ "$i" -lt "$attempts" ]; do
  if ! err=$(cp -f -- "$source" "$stage" 2>&1); then
    last=$err
  elif [ "$(digest "$stage")" != "$expected" ]; then
    last="Staged hash mismatch"
  elif ! err=$(chmod "$mode" -- "$stage" 2>&1 && mv -f -- "$stage" "$target" 2>&1); then
    last=$err
  elif [ "$(digest "$target")" != "$expected" ]; then
    last="Installed hash mismatch"
  else
    installed=1
    break
  fi
  i=$((i + 1))
  sleep "$pause"
done
[ "$installed" = 1 ] || fail "Replacement failed: $last"

printf 'SUCCESS %s\n' "$expected" > "$result" || fail "cannot write the result"
if command -v setsid >/dev/null 2>&1; then
  setsid -f "$target" </dev/null >/dev/null 2>&1
else
  "$target" </dev/null >/dev/null 2>&1 &
fi
rm -f -- "$source" 2>/dev/null
[ "$download" != "$target" ] && rm -f -- "$download" 2>/dev/null
rm -f -- "$script" 2>/dev/null
exit 0
)SH";
  return s;
}

std::string update_script_windows(const ScriptParams& p) {
  std::string s;
  // Turns cmdlet errors into exceptions. Without it a failed copy or move would not reach the
  // catch blocks, and the retry loop depends on them.
  s += "$ErrorActionPreference='Stop'\n";
  s += "$source=" + powershell_quote(p.source) + "\n";
  s += "$target=" + powershell_quote(p.target) + "\n";
  s += "$stage=" + powershell_quote(p.stage) + "\n";
  s += "$download=" + powershell_quote(p.download) + "\n";
  s += "$owner=" + std::to_string(p.owner_pid) + "\n";
  s += "$result=" + powershell_quote(p.result) + "\n";
  s += "try {\n";
  s += "  $expected=(Get-FileHash -LiteralPath $source -Algorithm SHA256).Hash\n";
  s += "  $process=Get-Process -Id $owner -ErrorAction SilentlyContinue\n";
  // WaitForExit takes milliseconds: 120 seconds become 120000. If the process has already ended,
  // $process is empty and the wait is skipped.
  s += "  if ($process -and -not $process.WaitForExit(" + std::to_string(p.wait_seconds * 1000) +
       ")) { throw 'Original process did not exit' }\n";
  s += "  $installed=$false\n";
  s += "  $last=''\n";
  s += "  for ($i=0; $i -lt " + std::to_string(p.attempts) + "; $i++) {\n";
  // An error inside this inner try is kept in $last and leads to the next attempt instead of
  // ending the script. `-ne` ignores case for strings, so the case of the hashes does not matter.
  s += R"PS(    try {
      Copy-Item -LiteralPath $source -Destination $stage -Force
      if ((Get-FileHash -LiteralPath $stage -Algorithm SHA256).Hash -ne $expected) { throw 'Staged hash mismatch' }
      Move-Item -LiteralPath $stage -Destination $target -Force
      if ((Get-FileHash -LiteralPath $target -Algorithm SHA256).Hash -ne $expected) { throw 'Installed hash mismatch' }
      $installed=$true
      break
    } catch {
      $last=$_.Exception.Message
)PS";
  // Runs in the catch block alone, since a successful attempt leaves the loop through `break`. One
  // second becomes 1000.
  s += "      Start-Sleep -Milliseconds " + std::to_string(p.pause_seconds * 1000) + "\n";
  // When the attempts run out, the throw carries the last error to the outer catch, which records
  // FAILED and removes the stage file. Source and download are deleted only after the new program
  // has been started.
  s += R"PS(    }
  }
  if (-not $installed) { throw ('Replacement failed: ' + $last) }
  Set-Content -LiteralPath $result -Value ('SUCCESS ' + $expected) -Encoding UTF8
  Start-Process -FilePath $target
  Remove-Item -LiteralPath $source -Force -ErrorAction SilentlyContinue
  if ($download -ne $target) { Remove-Item -LiteralPath $download -Force -ErrorAction SilentlyContinue }
  Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue
} catch {
  Set-Content -LiteralPath $result -Value ('FAILED ' + $_.Exception.Message) -Encoding UTF8
  Remove-Item -LiteralPath $stage -Force -ErrorAction SilentlyContinue
}
)PS";
  return s;
}

std::optional<std::vector<std::string>> update_script_command(const fs::path& script, bool windows,
                                                              const std::optional<fs::path>& system_folder) {
  if (!windows) return std::vector<std::string>{"/bin/sh", utf8_text(script)};
  // No fallback to a bare name: the caller gets nothing and refuses the installation.
  if (!system_folder) return std::nullopt;
  // By its full path: a bare "powershell.exe" would be looked for in the current folder first.
  return std::vector<std::string>{platform::windows_path_join(*system_folder, platform::kPowerShellInSystemFolder),
                                  "-NoProfile",
                                  "-NonInteractive",
                                  "-ExecutionPolicy",
                                  "Bypass",
                                  "-File",
                                  utf8_text(script)};
}

std::string update_script_name(const std::string& stamp, bool windows) {
  return "qel_update_" + stamp + (windows ? ".ps1" : ".sh");
}

// `windows`, `timing` and `gate` keep the defaults of their members. Each call thus makes a new
// gate, and installations exclude one another only if the caller gives them the same one.
InstallEnv InstallEnv::system() {
  InstallEnv env;
  env.verify_manifest = [](const std::string& v, const std::string& sha) { return verify_update_manifest(v, sha); };
  env.own_executable = [] { return platform::own_executable_path(); };
  env.data_dir = app_data_dir();
  env.temp_dir = platform::temp_dir();
  env.stamp = [] { return unix_time_ms(); };
  env.log = [](std::string_view line) { write_log_line("download.log", line); };
  env.start = [](const std::vector<std::string>& argv) { return platform::start_detached(argv); };
  env.current_version = build::kVersion;
  env.pid = platform::current_pid();
  env.system_folder = platform::system_programs_dir();
  return env;
}

// Test and set happen under one lock, so of two simultaneous calls only one gets true. Each true
// must be matched by one end().
bool InstallGate::try_begin() {
  std::lock_guard lock(mutex_);
  if (running_ || staged_) return false;
  running_ = true;
  return true;
}

void InstallGate::end(bool staged) {
  std::lock_guard lock(mutex_);
  running_ = false;
  // Once set, `staged_` stays set; a later end(false) cannot reopen the gate.
  staged_ = staged_ || staged;
}

namespace {

nlohmann::json install_steps(const InstallRequest& request, const InstallEnv& env);

}  // namespace

// The gate is taken before any check, so a second request costs no network or file work.
nlohmann::json install_update(const InstallRequest& request, const InstallEnv& env) {
  if (!env.gate->try_begin()) return refused(kUpdateInProgressText);
  // Releases the gate on a normal return and on an exception alike. After an exception `staged` is
  // still false, so the user can try again.
  struct Release {
    InstallGate& gate;
    bool staged = false;
    ~Release() { gate.end(staged); }
  } release{*env.gate};
  nlohmann::json result = install_steps(request, env);
  // Must be set before the function ends, because the destructor passes it to the gate. Only
  // {"ok": true} keeps the gate closed.
  release.staged = result.value("ok", false);
  return result;
}

namespace {

nlohmann::json install_steps(const InstallRequest& request, const InstallEnv& env) {
  // The page's claims must at least look like a version and a digest.
  const std::string sha = request.expect_sha256.value_or("");
  // Both claims are required. The version is trimmed for this test only, so one made of spaces
  // counts as missing.
  if (!request.expect_sha256 || !is_hex_text(sha, 64) || !request.expect_version ||
      trim_ascii_space(*request.expect_version).empty())
    return refused(kBadArguments);
  const std::string& version = *request.expect_version;

  // The site must announce the same release.
  if (!env.verify_manifest(version, sha)) return refused(kManifestFailed);

  // The package itself: there, a program for this machine, the announced digest and a newer
  // version than the running one.
  const auto own = env.own_executable();
  if (!own) return refused(kNoOwnPath);
  const fs::path package = request.tmp_path;
  std::error_code ec;
  // Follows links, so a link to a regular file is judged by its target.
  const auto status = fs::status(package, ec);
  if (ec || !fs::exists(status)) return refused(kPackageMissing);
  // A folder or device gets size 0 and is refused as not a program. The limit itself is refused
  // too: a package needs at least 5242881 bytes.
  const auto size = fs::is_regular_file(status) ? fs::file_size(package, ec) : 0;
  if (ec || size <= kMinPackageBytes) return refused(kNotAProgram);
  // The header checks come before the digest because they read a few bytes, while the digest needs
  // the whole file.
  if (!has_executable_magic(package, env.windows)) return refused(kNotAProgram);
  if (!is_x86_64_executable(package, env.windows)) return refused(kWrongMachine);
  auto digest = sha256_of_file(package);
  if (!digest || !ascii_iequals(*digest, sha)) return refused(kDigestMismatch);
  const std::string trimmed = trim_ascii_space(version);
  // Equal versions are refused as well: "1.2" over "1.2.0" compares as 0, not 1.
  if (compare_versions(trimmed, env.current_version) != 1)
    return refused("更新包版本不高于当前版本（" + trimmed + " → " + env.current_version + "），已拒绝覆盖");

  // The staged copy, hashed again: the package may have changed since it was checked.
  const std::string stamp = std::to_string(env.stamp());
  const fs::path staged = env.temp_dir / ("qel_update_" + stamp + ".exe");
  // The name must still be free, as copy_file_new does not replace an existing file.
  if (Status s = copy_file_new(package, staged, 0700); !s) return refused("更新包复制失败：" + s.error());
  auto staged_digest = sha256_of_file(staged);
  if (!staged_digest || !ascii_iequals(*staged_digest, sha)) {
    platform::remove_file(staged, ec);
    return refused(kDigestMismatch);
  }

  // Folders and the backup of the running executable.
  const fs::path backup_dir = env.data_dir / "update-backups";
  const fs::path backup = backup_dir / (backup_base_name(*own) + ".old");
  const fs::path result_log = env.data_dir / "logs" / "update.log";
  // The logs folder is needed here too: the script writes its result there and does not create
  // folders.
  for (const auto& dir : {backup_dir, result_log.parent_path()}) {
    platform::create_dirs(dir, platform::kPrivateDirMode, ec);
    if (ec) return refused("无法准备更新备份目录：" + platform::os_error_text(ec));
  }
  // In the target's own folder, so the script's last move stays on one volume and can be a rename.
  const std::string stage = utf8_text(*own) + ".new";
  // Done before the script exists, so no swap can begin without a copy of the old program. A
  // backup of the same name from an earlier update is replaced.
  if (!copy_file_replacing(*own, backup, 0700)) return refused(kBackupFailed);

  // The download log names both versions and where the old program is kept.
  env.log("UPDATE 更新准备：" + env.current_version + " → " + version + "，旧版备份已生成（" + utf8_text(backup) +
          "）");

  // The script, in a file only this user can have made.
  const fs::path script = env.temp_dir / update_script_name(stamp, env.windows);
  // Brings in the wait, attempt and pause settings; the remaining fields are filled in below.
  ScriptParams params = env.timing;
  params.source = utf8_text(staged);
  params.target = utf8_text(*own);
  params.stage = stage;
  params.download = request.tmp_path;
  params.result = utf8_text(result_log);
  params.script = utf8_text(script);
  params.expected_sha256 = sha;
  params.owner_pid = env.pid;
  {
    // The block ends the handle's life before the script is started.
    platform::FileHandle f = platform::create_new_file(script, 0700, ec);
    if (ec) return refused("无法创建更新脚本：" + platform::os_error_text(ec));
    // PowerShell reads a script as UTF-8 only after a byte-order mark.
    platform::write_all(f, env.windows ? "\xEF\xBB\xBF" + update_script_windows(params) : update_script(params), ec);
    // Skipped after a failed write, so that the write's error is the one reported.
    if (!ec) platform::flush_to_disk(f, ec);
    if (ec) return refused("无法创建更新脚本：" + platform::os_error_text(ec));
  }

  // Start it; it waits for this process to end.
  const auto command = update_script_command(script, env.windows, env.system_folder);
  if (!command) return refused("无法启动更新脚本：无法确认 Windows 系统程序目录");
  // Once this succeeds the script is waiting for this process, so nothing after it may refuse.
  if (Status s = env.start(*command); !s) return refused("无法启动更新脚本：" + s.error());
  return {{"ok", true}};
}

}  // namespace

}  // namespace qel::update
