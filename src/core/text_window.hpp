#pragma once
// One bounded window of a log or configuration file, turned into text: UTF-16 (with or
// without a byte-order mark), UTF-8, or else GBK, decided per window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.hpp"
#include "platform/result.hpp"

namespace qel {

struct TextWindow {
  std::string text;               // without leading U+FEFF
  std::string encoding;           // "UTF-8", "UTF-16LE", "UTF-16BE" or "GBK（推测）"
  std::uint64_t next_offset = 0;  // start + bytes read, less a character the window's end cut
  bool truncated = false;
  std::uint64_t file_size = 0;
};

// `window` bytes of the opened file from `offset`, or the last `window` bytes when no offset
// is given.
Result<TextWindow> read_text_window(const platform::FileHandle& file, std::optional<std::uint64_t> offset,
                                    std::uint64_t window);

// GBK as the Encoding Standard decodes it, after byte-order-mark sniffing (UTF-8, UTF-16LE,
// UTF-16BE); malformed sequences become U+FFFD.
std::string decode_gbk_with_bom(std::string_view bytes);
// GBK as the Encoding Standard decodes it, without looking for a byte-order mark.
std::string decode_gbk(std::string_view bytes);

}  // namespace qel
