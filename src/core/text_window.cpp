#include "core/text_window.hpp"

#include <array>
#include <system_error>

#include "platform/capped_read.hpp"
#include "platform/file_info.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace {

constexpr std::array<std::uint16_t, 126 * 256> kGbkPairs = {
#include "core/gbk_table.inc"
};

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  const std::size_t units = bytes.size() / 2;  // a last odd byte is ignored
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return out;
}

// UTF-8 with each maximal malformed part replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) need = 2, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) need = 3, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (need && got < need && j < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < (got == 0 ? lo : 0x80) || c > (got == 0 ? hi : 0xBF)) break;
      ++got, ++j;
    }
    if (need && got == need) {
      out.append(bytes.substr(i, need + 1));
    } else {
      append_utf8(out, kReplacement);
    }
    i = need ? j : i + 1;
  }
  return out;
}

// Bytes at the end of `bytes` that begin a UTF-8 character the window cut short.
std::size_t cut_character_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// A GBK lead byte left alone at the end of `bytes` (1), else 0; read as the decoder reads.
std::size_t gbk_cut_tail(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b <= 0x80 || b == 0xFF) {
      ++i;
      continue;
    }
    if (i + 1 == bytes.size()) return 1;
    i += kGbkPairs[(b - 0x81) * 256 + static_cast<unsigned char>(bytes[i + 1])] ? 2 : 1;
  }
  return 0;
}

// A last odd byte, and a high surrogate whose partner lies beyond the window.
std::size_t utf16_cut_tail(std::string_view bytes, bool little_endian) {
  const std::size_t odd = bytes.size() % 2;
  if (bytes.size() - odd < 2) return odd;
  const auto a = static_cast<unsigned char>(bytes[bytes.size() - odd - 2]);
  const auto b = static_cast<unsigned char>(bytes[bytes.size() - odd - 1]);
  const unsigned unit = little_endian ? (b << 8 | a) : (a << 8 | b);
  return odd + (unit >= 0xD800 && unit <= 0xDBFF ? 2 : 0);
}

}  // namespace

std::string decode_gbk(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b == 0x80) {
      append_utf8(out, 0x20AC);
      ++i;
    } else if (b == 0xFF || i + 1 == bytes.size()) {
      append_utf8(out, kReplacement);
      ++i;
    } else {
      const std::uint16_t v = kGbkPairs[(b - 0x81) * 256 + static_cast<unsigned char>(bytes[i + 1])];
      // 0: the lead alone is the error and the next byte is read on its own.
      append_utf8(out, v ? v : kReplacement);
      i += v ? 2 : 1;
    }
  }
  return out;
}

std::string decode_gbk_with_bom(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8_lossy(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), true);
  if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), false);
  return decode_gbk(bytes);
}

Result<TextWindow> read_text_window(const platform::FileHandle& file, std::optional<std::uint64_t> offset,
                                    std::uint64_t window) {
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail_with("无法读取文件信息");
  const std::uint64_t size = st.size;

  auto head = platform::read_at(file, 0, 4, ec);
  if (!head) return fail_with("读取日志编码失败");
  enum class Kind { Le, Be, Utf8OrGbk } kind = Kind::Utf8OrGbk;
  if (head->size() >= 2 && (*head)[0] == '\xFF' && (*head)[1] == '\xFE') kind = Kind::Le;
  else if (head->size() >= 2 && (*head)[0] == '\xFE' && (*head)[1] == '\xFF') kind = Kind::Be;
  else if (head->size() == 4 && (*head)[1] == '\0' && (*head)[3] == '\0') kind = Kind::Le;

  std::uint64_t start = offset ? *offset : (size >= window ? size - window : 0);
  if (start > size) return fail_with("读取位置超过文件长度，请重新检查文件");
  if (kind != Kind::Utf8OrGbk) start &= ~std::uint64_t{1};
  auto bytes = platform::read_at(file, start, static_cast<std::size_t>(window), ec);
  if (!bytes) return fail_with("文件读取中断");
  const std::uint64_t read = bytes->size();

  // A character cut by the window's end is left for the next window, which starts with its
  // first byte: nextOffset stops before it. At the end of the file nothing is left.
  const bool at_end = start + read >= size;
  const std::string_view all(*bytes);
  std::size_t set_aside = 0;
  TextWindow out;
  if (kind != Kind::Utf8OrGbk) {
    set_aside = at_end ? 0 : utf16_cut_tail(all, kind == Kind::Le);
    if (set_aside == all.size()) set_aside = 0;
    out.text = decode_utf16(all.substr(0, all.size() - set_aside), kind == Kind::Le);
    out.encoding = kind == Kind::Le ? "UTF-16LE" : "UTF-16BE";
  } else {
    std::string_view view = all;
    if (start > 0) {
      // Continuation bytes of a character the window start cut.
      for (int k = 0; k < 3 && !view.empty() && (static_cast<unsigned char>(view[0]) & 0xC0) == 0x80; ++k)
        view.remove_prefix(1);
    }
    std::size_t tail = at_end ? 0 : cut_character_tail(view);
    if (tail == view.size()) tail = 0;
    if (is_valid_utf8(view.substr(0, view.size() - tail))) {
      set_aside = tail;
      out.text = std::string(view.substr(0, view.size() - tail));
      out.encoding = "UTF-8";
    } else {
      // GBK lead bytes look like UTF-8 continuation bytes: the window is decoded whole.
      set_aside = at_end ? 0 : gbk_cut_tail(all);
      if (set_aside == all.size()) set_aside = 0;
      out.text = decode_gbk_with_bom(all.substr(0, all.size() - set_aside));
      out.encoding = "GBK（推测）";
    }
  }
  if (out.text.find('\0') != std::string::npos) return fail_with("不是可读取的文本日志或配置");
  std::size_t bom = 0;
  while (out.text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
  out.text.erase(0, bom);
  out.next_offset = start + read - set_aside;
  out.truncated = start > 0 || out.next_offset < size;
  out.file_size = size;
  return out;
}

}  // namespace qel
