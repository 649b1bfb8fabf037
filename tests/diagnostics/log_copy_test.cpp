#include "diagnostics/log_copy.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "join/join_diagnostic.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/os_text_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::not_found_text;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kMarker(kOmissionMarker);

TEST(JoinLogHeadTail, KeepsWholeLinesAroundTheMarker) {
  struct Case {
    const char* what;
    std::string head, tail, out;
  } cases[] = {
      {"lines on both sides", "a\nb\npart", "rest\nc\nd\n", "a\nb\n" + kMarker + "c\nd\n"},
      {"head without LF", "abc", "x\ny", kMarker + "y"},
      {"tail without LF", "a\n", "xyz", "a\n" + kMarker},
      {"empty pieces", "", "", kMarker},
  };
  for (const auto& c : cases) EXPECT_EQ(join_log_head_tail(c.head, c.tail), c.out) << c.what;
}

TEST(DecodeLogBytes, ChoosesTheEncodingByValidityThenMark) {
  struct Case {
    const char* what;
    std::string bytes, text;
  } cases[] = {
      {"valid UTF-8 keeps its mark", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},
      {"UTF-8 mark with a bad byte", "\xEF\xBB\xBFo\xFFk", "o\xEF\xBF\xBDk"},
      {"UTF-16LE with mark", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"UTF-16BE with mark", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"ASCII UTF-16 without mark is valid UTF-8, NULs kept", std::string("h\0i\0", 4), std::string("h\0i\0", 4)},
      {"0x80 is the euro sign in GBK", "\x80", "\xE2\x82\xAC"},
      {"0xFF is an error in GBK", "\xFF", "\xEF\xBF\xBD"},
      {"a GBK pair", "\xC4\xE3\xBA\xC3", "你好"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_log_bytes(c.bytes), c.text) << c.what;
}

json copy(const TempDir& t, const std::string& name, const fs::path& dest_name = "copy.log") {
  return copy_log_for_package(t.path(), name, t / "out" / dest_name.string());
}

// Lines of 63 characters and a line feed.
std::string lines_of(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += std::string(63, 'x') + "\n";
  s.resize(bytes);
  return s;
}

TEST(CopyLogForPackage, CopiesWholeUpToOneMebibyteAndCutsLarger) {
  TempDir t;
  fs::create_directories(t / "out");
  write_file(t / "exact.log", lines_of(1048576));
  write_file(t / "over.log", lines_of(1048577));
  write_file(t / "empty.log", "");

  auto r = copy(t, "exact.log", "exact.log");
  EXPECT_EQ(r["result"]["truncated"], false);
  EXPECT_EQ(r["result"]["originalBytes"], 1048576);
  EXPECT_EQ(r["result"]["copiedBytes"], 1048576);
  EXPECT_EQ(read_file(t / "out" / "exact.log"), lines_of(1048576));

  r = copy(t, "over.log", "over.log");
  EXPECT_EQ(r["result"]["truncated"], true);
  const std::string cut = read_file(t / "out" / "over.log");
  EXPECT_EQ(r["result"]["copiedBytes"], cut.size());
  EXPECT_NE(cut.find("\n\n[...middle omitted...]\n"), std::string::npos);
  EXPECT_LT(cut.size(), 1048576u);

  r = copy(t, "empty.log", "empty.log");
  EXPECT_EQ(
      r["result"],
      json(
          {{"copiedBytes", 0}, {"modifiedAt", r["result"]["modifiedAt"]}, {"originalBytes", 0}, {"truncated", false}}));
  EXPECT_EQ(r["file"], "empty.log");
}

TEST(CopyLogForPackage, CleansTheTextAndReportsFailuresAsRecords) {
  TempDir t;
  fs::create_directories(t / "out" / "taken.log");
  write_file(t / "game.log", "Password: hunter2\r\nloaded map\r\n");
  auto r = copy(t, "game.log");
  EXPECT_EQ(read_file(t / "out" / "copy.log"), "[聊天或认证内容已排除]\nloaded map\n");

  r = copy(t, "game.log", "taken.log");
  EXPECT_EQ(r, json({{"error", "Is a directory (os error 21)"}, {"file", "game.log"}}));
  EXPECT_EQ(copy(t, "none.log"), json({{"error", not_found_text()}, {"file", "none.log"}}));
  EXPECT_EQ(copy(t, "a/b.log")["error"], "日志名称无效");
  EXPECT_FALSE(fs::exists(t / "out" / "copy.log.tmp"));

  fs::last_write_time(t / "game.log", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds()));
  EXPECT_EQ(copy(t, "game.log")["result"]["modifiedAt"], 0);
}

// The user's profile folder, as the system's own variable names it (USERPROFILE on Windows,
// HOME on Linux), never reaches the package.
TEST(CopyLogForPackage, HidesTheProfileFolder) {
  TempDir t;
  fs::create_directories(t / "out");
  const std::string variable(platform::profile_variable());
  const std::string profile = platform::kOnWindows ? "C:\\Users\\玩家" : "/home/玩家";
  const auto saved = platform::env_var(variable);
  ASSERT_FALSE(platform::set_env(variable, profile));
  write_file(t / "game.log", "Loading " + profile + "\\AppData\\Local\\BeamNG.drive\\mods\\a.zip\n");
  copy(t, "game.log");
  if (saved) platform::set_env(variable, *saved);
  EXPECT_EQ(read_file(t / "out" / "copy.log"), "Loading [本机]\\AppData\\Local\\BeamNG.drive\\mods\\a.zip\n");
}

// Copies are filtered a block at a time: whatever falls on a block's edge comes out as the
// whole text filtered at once would.
TEST(CopyLogForPackage, BlockEdgesChangeNothing) {
  const std::string block(65536, '\0');
  auto around_edge = [&](std::string before, const std::string& across) {
    before.resize(block.size() - across.size() / 2, 'a');
    before.back() = '\n';
    return before + across + "\nafter\n";
  };
  const std::string gbk_tail = lines_of(70000) + "\xC4\xE3\xBA\xC3\n";  // 你好 in GBK past the first block
  std::string long_chat;  // every line grows when excluded: past 1 MiB once filtered
  while (long_chat.size() < 1048576) long_chat += "chat\n";
  long_chat.resize(1048576);
  struct Case {
    const char* what;
    std::string text, expected;
    bool truncated;
  } cases[] = {
      {"CR LF split by the edge", around_edge("", "line\r\nnext"),
       sanitize_join_log_text(around_edge("", "line\r\nnext")), false},
      {"a secret line across the edge", around_edge("", "token=abc123"),
       sanitize_join_log_text(around_edge("", "token=abc123")), false},
      {"a long identifier across the edge", around_edge("", "id 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b8"),
       sanitize_join_log_text(around_edge("", "id 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b8")), false},
      {"a Chinese character across the edge", around_edge("", "请求完成"),
       sanitize_join_log_text(around_edge("", "请求完成")), false},
      {"one line longer than a block", std::string(200000, 'b') + "\nend",
       sanitize_join_log_text(std::string(200000, 'b') + "\nend"), false},
      {"not UTF-8 after the first block", gbk_tail, sanitize_join_log_text(decode_log_bytes(gbk_tail)), false},
      {"longer than the copy size once filtered", long_chat,
       [&] {
         const std::string whole = sanitize_join_log_text(long_chat);
         const std::string_view v(whole);
         return join_log_head_tail(v.substr(0, kLogCopyHeadBytes), v.substr(v.size() - kLogCopyCleanTailBytes));
       }(),
       true},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::create_directories(t / "out");
    write_file(t / "game.log", c.text);
    const json r = copy(t, "game.log");
    EXPECT_EQ(read_file(t / "out" / "copy.log"), c.expected) << c.what;
    EXPECT_EQ(r["result"]["copiedBytes"], c.expected.size()) << c.what;
    EXPECT_EQ(r["result"]["truncated"], c.truncated) << c.what;
  }
}

std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

TEST(CopyLogForPackage, AFourGibibyteLogReadsAtMostOneMebibyte) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it counts the bytes read through /proc/self/io";
#endif
  TempDir t;
  fs::create_directories(t / "out");
  {
    std::ofstream big(t / "huge.log", std::ios::binary);
    big << "first line\n";
    big.seekp((std::streamoff{4} << 30) - 12);
    big << "\nlast line\n";
  }
  ASSERT_EQ(fs::file_size(t / "huge.log"), (std::uint64_t{4} << 30) - 1);
  const auto before = bytes_read_so_far();
  const auto r = copy(t, "huge.log");
  const auto read = bytes_read_so_far() - before;
  EXPECT_LE(read, 1048576u + 4096u) << "the copy itself and the /proc read";
  EXPECT_EQ(r["result"]["truncated"], true);
  EXPECT_EQ(read_file(t / "out" / "copy.log"), "first line\n" + kMarker + "last line\n");
}

}  // namespace
}  // namespace qel
