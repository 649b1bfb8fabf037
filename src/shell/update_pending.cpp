/*
 * Moves the result file and old backup of an earlier update into the data folder, once the
 * result's digest matches the running executable. finish_pending_update supplies the real path and
 * log writer; finish_pending_update_for does the work. A result that reports no matching success
 * is left alone silently, while read, hash and move errors go to the start-up log.
 */
#include "shell/update_pending.hpp"

#include <cerrno>

#include "core/file_helpers.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "platform/capped_read.hpp"
#include "platform/env.hpp"
#include "platform/fs_private.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"
#include "shell/update_files.hpp"
#include "core/ascii.hpp"

namespace qel::update {

namespace {

namespace fs = std::filesystem;

// The result file holds one line of a few dozen bytes; a longer file is not one.
constexpr std::size_t kResultFileMaxBytes = 4096;

}  // namespace

void finish_pending_update_for(const fs::path& executable, const fs::path& data_dir,
                               const std::function<void(std::string_view)>& startup_log) {
  // Returns nothing, so `return failed(...)` logs and leaves in one statement.
  auto failed = [&](const std::string& e) {
    startup_log("UPDATE 更新遗留文件迁移未完成：" + e + "（原文件保留供恢复）");
  };
  const fs::path backup_dir = data_dir / "update-backups";
  const fs::path result_log = data_dir / "logs" / "update.log";
  const fs::path result_file = fs::u8path(utf8_text(executable) + ".update.log");
  const fs::path previous = fs::u8path(utf8_text(executable) + ".old");

  std::error_code ec;
  // The usual start: without a result file there is nothing to do or log.
  if (const auto st = fs::status(result_file, ec); ec || !fs::exists(st)) return;
  auto text = platform::read_capped_file(result_file, kResultFileMaxBytes, ec);
  if (!text && ec == std::errc::file_too_large) return;
  if (!text) return failed(platform::os_error_text(ec));
  // EILSEQ serves only to get a system text for badly encoded input.
  if (!is_valid_utf8(*text)) return failed(platform::os_error_text(EILSEQ));

  std::string_view bytes = *text;
  while (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const std::string line = trim_unicode_space(bytes);
  // A FAILED line gives an empty digest and so ends at the length test below.
  const std::string digest =
      line.size() >= 8 && line.substr(0, 8) == "SUCCESS " ? trim_unicode_space(line.substr(8)) : "";
  if (digest.size() != 64) return;

  auto exe_digest = sha256_of_file(executable);
  if (!exe_digest) return failed(exe_digest.error());
  // The result describes some other executable, so its files stay where they are.
  if (!ascii_iequals(*exe_digest, digest)) return;

  for (const auto& dir : {backup_dir, result_log.parent_path()}) {
    platform::create_dirs(dir, platform::kPrivateDirMode, ec);
    if (ec) return failed(platform::os_error_text(ec));
  }
  if (fs::exists(previous, ec)) {
    // Copied before it is removed, so a failure leaves the original.
    if (Status s = copy_file_replacing(previous, backup_dir / (backup_base_name(executable) + ".legacy.old"), 0700); !s)
      return failed(s.error());
    platform::remove_file(previous, ec);
    if (ec) return failed(platform::os_error_text(ec));
  }
  // The result file goes last because its presence triggers this work: after an earlier failure
  // the next start tries again.
  if (Status s = copy_file_replacing(result_file, result_log, 0600); !s) return failed(s.error());
  platform::remove_file(result_file, ec);
  if (ec) return failed(platform::os_error_text(ec));
  startup_log("UPDATE 已核对更新成功，旧版备份和结果日志已迁入软件数据目录");
}

void finish_pending_update(const fs::path& data_dir) {
  const auto exe = platform::own_executable_path();
  if (!exe) return;
  finish_pending_update_for(*exe, data_dir, [](std::string_view line) { write_log_line("startup.log", line); });
}

}  // namespace qel::update
