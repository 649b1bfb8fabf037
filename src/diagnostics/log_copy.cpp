#include "diagnostics/log_copy.hpp"

#include "core/redact.hpp"
#include "core/text_window.hpp"
#include "join/join_diagnostic.hpp"
#include "diagnostics/log_sources.hpp"
#include "platform/capped_read.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

using nlohmann::json;

// Creates or empties `destination` (never through a link at its name) and writes all of `text`.
std::error_code write_whole(const std::filesystem::path& destination, std::string_view text) {
  std::error_code ec;
  const auto folder = platform::FolderHandle::open(destination.parent_path(), ec);
  if (ec) return ec;
  const platform::FileHandle file = folder.open_file(utf8_text(destination.filename()), platform::FileAccess::Rewrite,
                                                     ec, platform::kPrivateFileMode);
  if (!ec) platform::write_all(file, text, ec);
  return ec;
}

// Read and filtered this much at a time: a few blocks of working memory instead of megabytes
// the system must hand over page by page for every export.
constexpr std::size_t kStreamBlockBytes = 65536;

enum class Streamed { Done, TooLong, NotUtf8 };

// The common log: at most the whole-copy size, UTF-8 already, and no longer than that once
// filtered. It is filtered a block of whole lines at a time (a line feed never falls inside a
// UTF-8 character, so each block is checked on its own) and written as it goes; any other log
// is told to the caller, who starts over with the whole text. A copy that fails to be read
// is not left behind, as it would not be had the log been read first.
Streamed stream_log(const platform::FileHandle& source, const std::filesystem::path& destination, std::size_t& written,
                    std::error_code& ec) {
  const auto folder = platform::FolderHandle::open(destination.parent_path(), ec);
  if (ec) return Streamed::Done;
  const std::string name = utf8_text(destination.filename());
  platform::FileHandle out = folder.open_file(name, platform::FileAccess::Rewrite, ec, platform::kPrivateFileMode);
  if (ec) return Streamed::Done;
  const RedactMachine machine = current_machine();
  std::string pending;  // the start of a line the last block cut off
  std::size_t offset = 0;
  written = 0;
  for (bool end = false; !end;) {
    const std::size_t want = std::min(kStreamBlockBytes, kLogCopyWholeBytes - offset);
    auto block = platform::read_at(source, offset, want, ec);
    if (!block) {
      out = platform::FileHandle();
      std::error_code ignored;
      folder.remove_file(name, ignored);
      return Streamed::Done;
    }
    offset += block->size();
    end = block->size() < want || offset == kLogCopyWholeBytes;
    pending += *block;
    const std::size_t cut = end ? pending.size() : pending.rfind('\n') + 1;  // npos + 1 is 0
    const std::string_view lines = std::string_view(pending).substr(0, cut);
    if (!is_valid_utf8(lines)) return Streamed::NotUtf8;
    const std::string filtered = sanitize_join_log_text(lines, machine);
    written += filtered.size();
    if (written > kLogCopyWholeBytes) return Streamed::TooLong;
    platform::write_all(out, filtered, ec);
    if (ec) return Streamed::Done;
    pending.erase(0, cut);
  }
  return Streamed::Done;
}

json failure(std::string_view file_name, std::string error) {
  return json{{"error", std::move(error)}, {"file", std::string(file_name)}};
}

}  // namespace

std::string join_log_head_tail(std::string_view head, std::string_view tail) {
  std::string out;
  const auto last_lf = head.rfind('\n');
  if (last_lf != std::string_view::npos) out.append(head.substr(0, last_lf + 1));
  out.append(kOmissionMarker);
  const auto first_lf = tail.find('\n');
  if (first_lf != std::string_view::npos) out.append(tail.substr(first_lf + 1));
  return out;
}

std::string decode_log_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return decode_gbk_with_bom(bytes);
}

json copy_log_for_package(const std::filesystem::path& directory, std::string_view file_name,
                          const std::filesystem::path& destination) {
  auto opened = read_log_file_checked(directory, file_name);
  if (!opened) return failure(file_name, opened.error());
  std::error_code ec;
  const auto st = platform::status_of_handle(opened.value(), ec);
  if (ec) return failure(file_name, platform::os_error_text(ec));

  const json modified = st.modified_ns >= 0 ? json(st.modified_ns / 1'000'000'000) : json(nullptr);
  auto record = [&](std::size_t copied, bool truncated) {
    return json{
        {"file", std::string(file_name)},
        {"result",
         {{"copiedBytes", copied}, {"modifiedAt", modified}, {"originalBytes", st.size}, {"truncated", truncated}}}};
  };
  if (st.size <= kLogCopyWholeBytes) {
    std::size_t written = 0;
    const Streamed streamed = stream_log(opened.value(), destination, written, ec);
    if (ec) return failure(file_name, platform::os_error_text(ec));
    if (streamed == Streamed::Done) return record(written, false);
  }

  std::string bytes;
  if (st.size <= kLogCopyWholeBytes) {
    auto whole = platform::read_at(opened.value(), 0, kLogCopyWholeBytes, ec);
    if (!whole) return failure(file_name, platform::os_error_text(ec));
    bytes = std::move(*whole);
  } else {
    auto head = platform::read_at(opened.value(), 0, kLogCopyHeadBytes, ec);
    if (!head) return failure(file_name, platform::os_error_text(ec));
    auto tail = platform::read_at(opened.value(), st.size - kLogCopyTailBytes, kLogCopyTailBytes, ec);
    if (!tail) return failure(file_name, platform::os_error_text(ec));
    bytes = join_log_head_tail(*head, *tail);
  }
  opened = fail(std::string());  // closes the source

  // Text that is UTF-8 already is filtered where it lies rather than copied first.
  std::string text =
      is_valid_utf8(bytes) ? sanitize_join_log_text(bytes) : sanitize_join_log_text(decode_log_bytes(bytes));
  const bool truncated = st.size > kLogCopyWholeBytes || text.size() > kLogCopyWholeBytes;
  if (text.size() > kLogCopyWholeBytes) {
    const std::string_view view(text);
    text = join_log_head_tail(view.substr(0, kLogCopyHeadBytes), view.substr(view.size() - kLogCopyCleanTailBytes));
    if (!is_valid_utf8(text)) return failure(file_name, std::string(kLogBoundaryText));
  }
  if (auto write_ec = write_whole(destination, text)) return failure(file_name, platform::os_error_text(write_ec));
  return record(text.size(), truncated);
}

}  // namespace qel
