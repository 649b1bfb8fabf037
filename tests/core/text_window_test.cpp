// Windows of text files on disk, and the GBK decoder against Node's decoding of random bytes.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/private_file.hpp"
#include "core/text_window.hpp"
#include "platform/file_info.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

using testing::TempDir;

// Every test gets its own temporary folder, and the text is read back through a real file handle,
// so sizes and offsets are those of a file on disk.
class TextWindows : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& bytes) { testing::write_file(tmp / name, bytes); }
  // Opens the file again on each call. A file that cannot be opened becomes an Error with the
  // system's message, so callers check one result for both kinds of failure.
  Result<TextWindow> window(const std::string& name, std::optional<std::uint64_t> offset, std::uint64_t size) {
    std::error_code ec;
    const platform::FileHandle file = platform::open_for_reading(tmp / name, ec);
    if (ec) return Error{ec.message()};
    return read_text_window(file, offset, size);
  }
  TempDir tmp;
};

TEST_F(TextWindows, EncodingIsDecidedPerWindow) {
  const std::string zhong = "\xE4\xB8\xAD";           // 中 in UTF-8
  const std::string gbk_ni_hao = "\xC4\xE3\xBA\xC3";  // 你好 in GBK
  struct Case {
    const char* name;
    std::string bytes;
    // Without an offset the window is the end of the file. With "xx" and two three-byte
    // characters, a size of 4 starts at byte 4, the last byte of the first character; that byte is
    // skipped and the text starts at 5.
    std::optional<std::uint64_t> offset;
    std::uint64_t size;
    std::string text, encoding;
    // Where the next window must start. A character cut by the end of the window is left for that
    // one: 4 bytes over two three-byte characters give 3, not 4.
    std::uint64_t next;
    // True as soon as the text leaves out some of the file, before or after the window; reading at
    // offset 3 of "abc" gives no text and still counts.
    bool truncated;
  };
  // Contents with zero bytes pass their length, since a plain literal would end at the first zero.
  const std::vector<Case> cases = {
      {"UTF-16LE without a mark", std::string("a\0b\0c\0", 6), std::nullopt, 100, "abc", "UTF-16LE", 6, false},
      {"UTF-16LE with a mark",
       std::string("\xFF\xFE"
                   "a\0",
                   4),
       0, 100, "a", "UTF-16LE", 4, false},
      {"UTF-16BE with a mark", std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00", 8), 0, 100, "a\xF0\x9F\x98\x80", "UTF-16BE",
       8, false},
      {"UTF-16 at an odd offset starts a byte earlier", std::string("a\0b\0c\0", 6), 3, 100, "bc", "UTF-16LE", 6, true},
      {"an unpaired surrogate",
       std::string("\xFF\xFE\x00\xD8"
                   "a\0",
                   6),
       0, 100,
       "\xEF\xBF\xBD"
       "a",
       "UTF-16LE", 6, false},
      {"three bytes take the UTF-8 path", "abc", std::nullopt, 100, "abc", "UTF-8", 3, false},
      {"a UTF-8 mark is dropped",
       "\xEF\xBB\xBF"
       "abc",
       0, 100, "abc", "UTF-8", 6, false},
      {"the tail starts inside a character", "xx" + zhong + zhong, std::nullopt, 4, zhong, "UTF-8", 8, true},
      {"the window ends inside a character", zhong + zhong + "x", 0, 4, zhong, "UTF-8", 3, true},
      {"a Chinese log read at an offset", "ab" + zhong + zhong + zhong, 2, 5, zhong, "UTF-8", 5, true},
      {"GBK", gbk_ni_hao, 0, 100, "\xE4\xBD\xA0\xE5\xA5\xBD", "GBK（推测）", 4, false},
      {"offset at the end", "abc", 3, 100, "", "UTF-8", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("log.txt", c.bytes);
    auto w = window("log.txt", c.offset, c.size);
    // Stops here on a refusal, because the lines below look into the result.
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->text, c.text);
    EXPECT_EQ(w->encoding, c.encoding);
    EXPECT_EQ(w->next_offset, c.next);
    EXPECT_EQ(w->truncated, c.truncated);
    EXPECT_EQ(w->file_size, c.bytes.size());
  }
}

TEST_F(TextWindows, PagingByNextOffsetLosesNoCharacter) {
  // ASCII, two-, three- and four-byte characters, so that every window size cuts some of them.
  std::string utf8;
  // Ten bytes a round. A window of 5 from the start holds a, é and two bytes of 中, so the next one
  // has to begin at 3.
  for (int i = 0; i < 12; ++i) utf8 += "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  std::string gbk;  // 你好，世界 and two ASCII letters
  for (int i = 0; i < 12; ++i) gbk += "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7xy";
  std::string utf16 = "\xFF\xFE";  // a, 中, and a character outside the basic plane
  for (int i = 0; i < 12; ++i) utf16 += std::string("a\0\x2D\x4E\x3D\xD8\x00\xDE", 8);
  struct Case {
    const char* name;
    std::string bytes, text;
  };
  // The expected text comes from decoding the whole file at once. For UTF-16 the mark is dropped
  // there, and windows after the first must be recognised without it.
  const std::vector<Case> cases = {
      {"UTF-8", utf8, utf8},
      {"GBK", gbk, decode_gbk(gbk)},
      {"UTF-16LE", utf16, decode_gbk_with_bom(utf16)},
  };
  for (const auto& c : cases) {
    put("log.txt", c.bytes);
    // Five bytes is one more than the longest character here, so each window has room for a whole
    // one.
    for (std::uint64_t size = 5; size <= 13; ++size) {
      SCOPED_TRACE(std::string(c.name) + ", windows of " + std::to_string(size));
      std::string paged;
      std::uint64_t offset = 0;
      while (offset < c.bytes.size()) {
        auto w = window("log.txt", offset, size);
        ASSERT_TRUE(w) << w.error();
        // The offset has to grow, or this loop would not end.
        ASSERT_GT(w->next_offset, offset);
        paged += w->text;
        offset = w->next_offset;
      }
      EXPECT_EQ(paged, c.text);
    }
  }
}

TEST_F(TextWindows, FilesThatAreNoTextOrWindowsPastTheEndAreRefused) {
  put("log.txt", "abc");
  // One past the end is refused, while an offset equal to the length is accepted with empty text,
  // as the table above shows.
  EXPECT_EQ(window("log.txt", 4, 10).error(), "读取位置超过文件长度，请重新检查文件");
  put("mod.zip", std::string("PK\x03\x04\x14\0\0\0", 8));
  EXPECT_EQ(window("mod.zip", 0, 100).error(), "不是可读取的文本日志或配置");
}

TEST(Gbk, DecodesAsTheEncodingStandardAndNodeDo) {
  EXPECT_EQ(decode_gbk_with_bom("\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(decode_gbk_with_bom("\xFF"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_gbk_with_bom("\x81"), "\xEF\xBF\xBD");
  // The literal is split because "\x810" would be read as a single escape.
  EXPECT_EQ(decode_gbk_with_bom("\x81"
                                "0"),
            "\xEF\xBF\xBD"
            "0");  // the second byte is read again
  EXPECT_EQ(decode_gbk_with_bom("\xEF\xBB\xBF"
                                "a\xC3"),
            "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_gbk_with_bom(std::string("\xFF\xFE"
                                            "a\0",
                                            4)),
            "a");
  EXPECT_EQ(decode_gbk_with_bom(std::string("\xFE\xFF\0a", 4)), "a");

  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/core/fixtures/gbk_random.json");
  const auto fixture = nlohmann::json::parse(in);
  const auto bytes = base64_decode(fixture["bytes"].get<std::string>());
  // Checked first, since the decoded bytes are dereferenced below.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode_gbk_with_bom(*bytes), fixture["text"].get<std::string>());
}

}  // namespace
}  // namespace qel
