#include "core/log.hpp"

#include <limits>
#include <mutex>

#include "core/app_dirs.hpp"
#include "core/file_helpers.hpp"
#include "core/redact.hpp"
#include "platform/append_file.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"

namespace qel {

namespace {

std::mutex& log_lock() {
  static std::mutex m;
  return m;
}

bool accepted_name(std::string_view name) { return name == "startup.log" || name == "download.log"; }

void append_locked(const std::filesystem::path& log_dir, std::string_view file_name, const std::string& line) {
  std::error_code ec;
  platform::create_dirs(log_dir, platform::kPrivateDirMode, ec);
  if (ec) return;
  const std::filesystem::path file = log_dir / file_name;
  const platform::FileStatus st = platform::status_of_path(file, ec);
  if (!ec) {
    const auto size = st.size;
    const std::uint64_t sum = size > std::numeric_limits<std::uint64_t>::max() - line.size()
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : size + line.size();
    if (sum > kLogRotateBytes) {
      std::filesystem::path old = file;
      old += ".old";
      // A file removal, not remove_all: a folder in the way must stop the rotation, not be deleted.
      if (platform::node_kind_nofollow(old, ec) != platform::NodeKind::Missing && !ec) {
        platform::remove_file(old, ec);
        if (ec) return;
      }
      platform::rename_replace(file, old, ec);
      if (ec) return;
    }
  }
  platform::FileHandle fd = platform::open_append(file, platform::kPrivateFileMode, ec);
  if (ec) return;
  platform::write_all(fd, line, ec);
}

std::string build_line(std::string_view timestamp, unsigned pid, std::string_view prepared) {
  std::string line;
  line.reserve(prepared.size() + 48);
  line.append("[").append(timestamp).append("] pid=").append(std::to_string(pid)).append(" ");
  line.append(prepared).push_back('\n');
  return line;
}

}  // namespace

std::string prepare_log_message(std::string_view message) {
  // One blank per line break of the redacted text: each result line's LF stands for one
  // LF or CR LF of the message, and a lone CR inside a line is a break of its own. The LF
  // that redaction puts after a last line the message did not end is no break at all.
  std::string out;
  bool first = true;
  // Redacted only as far as the cut line: one byte past it tells that the cut is needed.
  for (const auto& line : redact_secret_lines_up_to(message, kLogMessageMaxBytes + 1)) {
    if (!first) out.push_back(' ');
    first = false;
    for (char c : line) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  if (!message.empty() && message.back() == '\n') out.push_back(' ');
  if (out.size() > kLogMessageMaxBytes) {
    std::size_t cut = kLogMessageMaxBytes;
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; ++k) --cut;
    out.resize(cut);
    out += " [truncated]";
  }
  return out;
}

void write_log_line_in(const std::filesystem::path& log_dir, std::string_view file_name, std::string_view message,
                       std::string_view timestamp, unsigned pid) {
  if (!accepted_name(file_name)) return;
  std::lock_guard<std::mutex> guard(log_lock());
  append_locked(log_dir, file_name, build_line(timestamp, pid, prepare_log_message(message)));
}

void write_log_line(std::string_view file_name, std::string_view message) {
  if (!accepted_name(file_name)) return;
  try {
    std::lock_guard<std::mutex> guard(log_lock());
    const auto log_dir = app_data_dir() / "logs";
    const std::string prepared = prepare_log_message(message);
    append_locked(log_dir, file_name, build_line(local_timestamp(), platform::current_pid(), prepared));
  } catch (...) {
    // Logging never fails towards its caller (not even when memory runs out).
  }
}

}  // namespace qel
