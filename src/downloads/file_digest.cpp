#include "downloads/file_digest.hpp"

#include <algorithm>
#include <vector>

#include "core/ascii.hpp"
#include "core/file_helpers.hpp"
#include "platform/capped_read.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/read_some.hpp"
#include "platform/utf8_path.hpp"

namespace qel {
namespace fs = std::filesystem;

bool digest_text_equal(const std::string& a, const std::string& b) { return ascii_iequals(a, b); }

bool is_hex_digest(std::string_view s) { return is_hex_text(s, 64); }

namespace {

// Feeds the file from its current offset to `digest`, at most `limit` bytes; the count read.
Result<std::uint64_t> digest_stream(const platform::FileHandle& file, Sha256& digest, std::uint64_t limit) {
  constexpr std::size_t kBuffer = 1 << 20;
  std::vector<char> buffer(kBuffer);
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, limit - total));
    std::error_code ec;
    const std::size_t n = platform::read_some(file, buffer.data(), want, ec);
    if (ec) return fail(platform::os_error_text(ec));
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), n));
    total += n;
  }
  return total;
}

}  // namespace

Status sha256_update_from_file(Sha256& digest, const platform::FileHandle& file, std::uint64_t length) {
  constexpr std::uint64_t kPiece = 1 << 20;
  std::uint64_t offset = 0;
  while (offset < length) {
    std::error_code ec;
    const auto piece = platform::read_at(file, offset, static_cast<std::size_t>(std::min(kPiece, length - offset)), ec);
    if (!piece) return fail(platform::os_error_text(ec));
    if (piece->empty()) return fail(std::string(kSizeMismatchText));
    digest.update(*piece);
    offset += piece->size();
  }
  return {};
}

Result<std::string> sha256_file(const fs::path& path) {
  // Reached from its folder without following a link, and only a regular file is read: a
  // FIFO or a device (an endless /dev/zero) would keep the call, and its thread, forever.
  std::error_code ec;
  const auto folder = platform::FolderHandle::open(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return fail(platform::os_error_text(ec));
  platform::FileHandle file = folder.open_file(utf8_text(path.filename()), platform::FileAccess::Read, ec);
  if (ec == std::errc::invalid_argument) return fail(std::string(kNotRegularFileText));
  if (ec) return fail(platform::os_error_text(ec));
  // Files the kernel makes up (/proc/self/pagemap) claim a size that is not their length.
  const bool pseudo = platform::on_pseudo_file_system(file, ec);
  if (ec) return fail(platform::os_error_text(ec));
  if (pseudo) return fail(std::string(kNotRegularFileText));
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail(platform::os_error_text(ec));
  Sha256 digest;
  auto read = digest_stream(file, digest, st.size + 1);
  if (!read) return read.take_error();
  if (*read != st.size) return fail(std::string(kSizeMismatchText));
  return digest.hex_digest();
}

}  // namespace qel
