#include "diagnostics/log_copy.hpp"

#include "core/text_window.hpp"
#include "diagnostics/join_record.hpp"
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
  const platform::FileHandle file =
      folder.open_file(utf8_text(destination.filename()), platform::FileAccess::Rewrite, ec, platform::kPrivateFileMode);
  if (!ec) platform::write_all(file, text, ec);
  return ec;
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
  std::string text = is_valid_utf8(bytes) ? sanitize_join_log_text(bytes)
                                          : sanitize_join_log_text(decode_log_bytes(bytes));
  const bool truncated = st.size > kLogCopyWholeBytes || text.size() > kLogCopyWholeBytes;
  if (text.size() > kLogCopyWholeBytes) {
    const std::string_view view(text);
    text = join_log_head_tail(view.substr(0, kLogCopyHeadBytes), view.substr(view.size() - kLogCopyCleanTailBytes));
    if (!is_valid_utf8(text)) return failure(file_name, std::string(kLogBoundaryText));
  }
  if (auto write_ec = write_whole(destination, text)) return failure(file_name, platform::os_error_text(write_ec));

  const json modified = st.modified_ns >= 0 ? json(st.modified_ns / 1'000'000'000) : json(nullptr);
  return json{{"file", std::string(file_name)},
              {"result",
               {{"copiedBytes", text.size()}, {"modifiedAt", modified}, {"originalBytes", st.size}, {"truncated", truncated}}}};
}

}  // namespace qel
