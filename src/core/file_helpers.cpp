#include "core/file_helpers.hpp"

#include <cerrno>

#include <ctime>

#include "platform/capped_read.hpp"
#include "platform/case_map.hpp"
#include "platform/error_kinds.hpp"
#include "platform/file_info.hpp"
#include "platform/local_time.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochFiletime = 116444736000000000LL;

std::int64_t filetime_of_ns(std::int64_t unix_ns) {
  // floor division so that times before 1970 still map monotonically
  std::int64_t ticks = unix_ns / 100;
  if (unix_ns % 100 < 0) --ticks;
  return ticks + kUnixEpochFiletime;
}

std::string hex_of(const unsigned char* d, unsigned len) {
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(new platform::Sha256Digest) {}
Sha256::~Sha256() { delete static_cast<platform::Sha256Digest*>(ctx_); }
void Sha256::update(std::string_view bytes) { static_cast<platform::Sha256Digest*>(ctx_)->update(bytes); }
std::string Sha256::hex_digest() {
  const auto d = static_cast<platform::Sha256Digest*>(ctx_)->finish();
  return hex_of(d.data(), static_cast<unsigned>(d.size()));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

Result<std::string> sha256_file(const platform::FileHandle& file) {
  constexpr std::size_t kBuffer = 1 << 20;
  Sha256 digest;
  std::uint64_t offset = 0;
  for (;;) {
    std::error_code ec;
    const auto chunk = platform::read_at(file, offset, kBuffer, ec);
    if (!chunk) return fail(platform::os_error_text(ec));
    if (chunk->empty()) break;
    digest.update(*chunk);
    offset += chunk->size();
  }
  return digest.hex_digest();
}

Result<platform::FileHandle> file_identity_by_handle(const std::filesystem::path& path, bool /*allow_delete*/) {
  std::error_code ec;
  // A link at the path is opened itself, so it shows up as a link below.
  platform::FileHandle file = platform::open_read_nofollow(path, ec);
  if (ec) return fail("官方运行授权被占用或无法读取，未清理文件");
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail("无法核对授权文件身份");
  if (st.is_directory || st.is_symlink || !st.is_regular || st.link_count != 1)
    return fail("授权文件不是独立普通文件，未清理");
  const auto final_path = platform::final_path_of_handle(file);
  if (!final_path) return fail("授权文件实际路径不匹配，未清理");
  // Linux names are case-sensitive: the final path must equal the requested one exactly,
  // so a path through a linked folder does not match.
  const auto requested = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec || final_path->lexically_normal() != requested) return fail("授权文件实际路径不匹配，未清理");
  return file;
}

std::string unicode_lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&](char32_t c) { append_utf8(out, c); };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    std::size_t len = 1;
    char32_t cp = 0xFFFD;
    if (b >= 0xC2 && b <= 0xF4) {
      len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      bool ok = i + len <= text.size();
      cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; ok && k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        ok = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      if (!ok) len = 1, cp = 0xFFFD;
    }
    if (cp == 0x0130) {
      // The one unconditional full mapping that differs from the simple one.
      out += "i\xCC\x87";
    } else {
      put(platform::simple_lower_case(cp));
    }
    i += len;
  }
  return out;
}

std::string normalize_final_path(std::string_view text) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  while (text.substr(0, kVerbatim.size()) == kVerbatim) text.remove_prefix(kVerbatim.size());
  std::string slashed(text);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  return unicode_lower_case(slashed);
}

Result<FileBasicIdentity> file_basic_identity(const platform::FileHandle& file) {
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail("无法确认模组文件身份");
  FileBasicIdentity id;
  id.file_index = st.inode;
  id.size = st.size;
  id.creation_time = st.birth_ns ? static_cast<std::uint64_t>(filetime_of_ns(st.birth_ns)) : 0;
  id.last_write_time = static_cast<std::uint64_t>(filetime_of_ns(st.modified_ns));
  id.change_time = filetime_of_ns(st.changed_ns);
  id.volume_serial = st.device;
  return id;
}

std::int64_t modified_unix_ms(const std::filesystem::path& path) {
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_path(path, ec);
  if (ec || st.modified_ns < 0) return -1;
  return st.modified_ns / 1000000;
}

std::uint64_t unix_time_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

namespace {
constexpr const char* kDiskFullSentence = "磁盘空间不足，无法写入文件（请清理空间后重试）";
constexpr const char* kInUseSentence =
    "无法替换模组文件，可能被游戏、启动器或安全软件占用，也可能没有写入权限。请关闭占用程序或检查目录权限后重试；已保留下载断点";
}  // namespace

// Reads Windows-worded error texts, as the logs and older records carry them.
std::string io_error_text(std::string_view e) {
  auto has = [&](std::string_view s) { return e.find(s) != std::string_view::npos; };
  if (has("No space") || has("ENOSPC")) return kDiskFullSentence;
  if (has("拒绝访问") || has("Access is denied") || has("os error 5") || has("os error 32") || has("os error 33"))
    return kInUseSentence;
  return std::string(e);
}

std::string io_error_text(const std::error_code& error, std::string_view error_text) {
  if (platform::is_disk_full_error(error)) return kDiskFullSentence;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
      error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy ||
      error == std::errc::read_only_file_system)
    return kInUseSentence;
  return std::string(error_text);
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = platform::local_time(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace qel
