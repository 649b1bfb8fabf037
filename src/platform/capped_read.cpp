#include "platform/capped_read.hpp"

#include <algorithm>
#include <utility>

#include "platform/host.hpp"

namespace qel::platform {

namespace {

// A refusal in the form the system's own errors take: an errno value on POSIX, the portable
// condition on Windows (whose system codes are Win32 error numbers).
std::error_code capped_read_refusal(std::errc e) {
  if constexpr (kOnWindows) return std::make_error_code(e);
  return {static_cast<int>(e), std::system_category()};
}

// How much more a file that grew while it was read is asked for at a time.
constexpr std::size_t kGrowthStep = 65536;

}  // namespace

std::optional<OpenedFile> open_regular_file(const std::filesystem::path& p, std::error_code& ec) {
  OpenedFile f{open_nofollow_nonblocking(p, ec), {}};
  if (ec) return std::nullopt;
  f.status = status_of_handle(f.handle, ec);
  if (ec) return std::nullopt;
  if (f.status.is_directory) {
    ec = capped_read_refusal(std::errc::is_a_directory);
  } else if (!f.status.is_regular) {
    ec = capped_read_refusal(std::errc::invalid_argument);
  }
  if (ec) return std::nullopt;
  return f;
}

std::optional<OpenedFile> open_single_regular_file(const std::filesystem::path& p, std::error_code& ec) {
  auto f = open_regular_file(p, ec);
  if (f && f->status.link_count != 1) {
    ec = capped_read_refusal(std::errc::too_many_links);
    return std::nullopt;
  }
  return f;
}

std::optional<std::string> read_whole_capped(const FileHandle& f, std::uint64_t size, std::size_t cap,
                                             std::error_code& ec) {
  ec.clear();
  if (size > cap) {
    ec = capped_read_refusal(std::errc::file_too_large);
    return std::nullopt;
  }
  std::string bytes;
  // One byte past what the status said shows a file that grew after it was examined.
  std::uint64_t want = size + 1;
  for (;;) {
    const std::size_t asked = static_cast<std::size_t>(want - bytes.size());
    auto chunk = read_at(f, bytes.size(), asked, ec);
    if (!chunk) return std::nullopt;
    const std::size_t got = chunk->size();
    // Most files are read in one go: the first piece is kept, not copied.
    if (bytes.empty()) bytes = std::move(*chunk);
    else bytes += *chunk;
    if (bytes.size() > cap) {
      ec = capped_read_refusal(std::errc::file_too_large);
      return std::nullopt;
    }
    if (got < asked) return bytes;
    want = std::min<std::uint64_t>(bytes.size() + kGrowthStep, std::uint64_t{cap} + 1);
  }
}

bool read_whole_capped_pieces(const FileHandle& f, std::uint64_t size, std::size_t cap, std::size_t piece_bytes,
                              const FilePiece& piece, std::error_code& ec) {
  ec.clear();
  if (size > cap) {
    ec = capped_read_refusal(std::errc::file_too_large);
    return false;
  }
  // Read on to the end, whatever the status said, and one byte past the cap at most.
  for (std::uint64_t at = 0;;) {
    const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, std::uint64_t{cap} + 1 - at));
    auto chunk = read_at(f, at, asked, ec);
    if (!chunk) return false;
    at += chunk->size();
    if (at > cap) {
      ec = capped_read_refusal(std::errc::file_too_large);
      return false;
    }
    if (!chunk->empty() && !piece(*chunk)) return true;
    if (chunk->size() < asked) return true;  // the end of the file
  }
}

std::optional<std::string> read_capped_file(const std::filesystem::path& p, std::size_t cap, std::error_code& ec) {
  auto file = open_single_regular_file(p, ec);
  if (!file) return std::nullopt;
  return read_whole_capped(file->handle, file->status.size, cap, ec);
}

std::optional<std::string> read_capped_file(const std::filesystem::path& p, std::size_t cap) {
  std::error_code ec;
  return read_capped_file(p, cap, ec);
}

std::optional<FileStart> read_file_start(const std::filesystem::path& p, std::size_t max, std::error_code& ec) {
  auto file = open_regular_file(p, ec);
  if (!file) return std::nullopt;
  auto bytes = read_at(file->handle, 0, max, ec);
  if (!bytes) return std::nullopt;
  return FileStart{std::move(*bytes), file->status};
}

}  // namespace qel::platform
