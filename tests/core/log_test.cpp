/*
 * Checks the log writer from the text of a message to the files on disk. Messages are redacted,
 * folded onto one line and cut by prepare_log_message; write_log_line_in then adds the stamp and
 * process id and appends to one of two permitted files, rotating it when it would grow past its
 * limit. Those tests pass in the folder, stamp and id, so the expected bytes are exact. The last
 * test goes through write_log_line, which finds the folder, time and id itself, and therefore has
 * to change the environment and put it back.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "core/app_dirs.hpp"
#include "core/file_helpers.hpp"
#include "core/redact.hpp"
#include "platform/env.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/test_env.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

constexpr const char* kStamp = "2026-01-02 03:04:05";

// The exact layout of one written line: stamp in brackets, process id, message, newline. Both the
// stamp and the id 42 must match what the tests pass to the writer.
std::string line_of(const std::string& prepared) { return std::string("[") + kStamp + "] pid=42 " + prepared + "\n"; }

TEST(LogFile, OnlyTheTwoLogsAreWritten) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  write_log_line_in(dir, "update.log", "x", kStamp, 42);
  write_log_line_in(dir, "other.txt", "x", kStamp, 42);
  // Neither name is permitted, and the refusal comes before the folder is created, so not even an
  // empty logs folder is left behind.
  EXPECT_FALSE(fs::exists(dir));
  write_log_line_in(dir, "startup.log", "", kStamp, 42);
  write_log_line_in(dir, "download.log", "dl", kStamp, 42);
  // An empty message still writes a full line, and the first permitted write creates the folder.
  EXPECT_EQ(read_file(dir / "startup.log"), line_of(""));
  EXPECT_EQ(read_file(dir / "download.log"), line_of("dl"));
}

TEST(LogFile, MessagesAreRedactedThenFoldedOntoOneLine) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"CR LF is one blank", "a\r\nb", "a b"},
      {"lone LF", "\n", " "},
      {"CR and LF", "a\rb\nc", "a b c"},
      {"CR then CR LF", "a\r\r\nb", "a  b"},
      {"trailing CR LF", "done\r\n", "done "},
      {"secret line hidden", "ok\nCookie: auth_token=abc", "ok [敏感信息已隐藏]"},
      {"key hidden", "using sk-abcdef", "using [密钥已隐藏]"},
  };
  // Each line break becomes one blank and CR LF counts as one break, so a CR followed by CR LF
  // gives two blanks. Redaction works on separate lines: the cookie line is replaced while "ok"
  // before it survives.
  for (const auto& c : cases) EXPECT_EQ(prepare_log_message(c.in), c.out) << c.what;
}

TEST(LogFile, LongMessagesAreCutOnACharacterBoundary) {
  const std::string mark = " [truncated]";
  // The limit is inclusive: 8192 bytes stay whole. One byte more is cut back to 8192, and the mark
  // is added on top of that.
  EXPECT_EQ(prepare_log_message(std::string(8192, 'a')), std::string(8192, 'a'));
  EXPECT_EQ(prepare_log_message(std::string(8193, 'a')), std::string(8192, 'a') + mark);
  // A three-byte character on bytes 8191..8193 is dropped whole.
  const std::string wide = std::string(8190, 'a') + "岚" + "b";
  // The character starts after byte 8190, so a cut at 8192 would keep two of its three bytes and
  // leave broken UTF-8. The cut moves back to 8190.
  EXPECT_EQ(prepare_log_message(wide), std::string(8190, 'a') + mark);
  // Four-byte character straddling the limit.
  const std::string emoji = std::string(8190, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(prepare_log_message(emoji), std::string(8190, 'a') + mark);
  // Redaction that shortens the text comes first: no cut.
  const std::string shortened = "password=" + std::string(9000, 'x');
  EXPECT_EQ(prepare_log_message(shortened), "[敏感信息已隐藏]");
}

// The log redacts only as far as its cut line; what it writes must be exactly what redacting
// the whole message and cutting it gives, above all where a secret straddles the cut.
TEST(LogFile, RedactingUpToTheCutGivesWhatRedactingEverythingGives) {
  const std::string home = "/home/qel-log-test-user";
  qel::testing::set_env("HOME", home.c_str());
  // The slow but plain reference: redact the complete message, join its lines with blanks, then
  // cut. The real code may stop early, but its result has to match this one byte for byte.
  const auto whole = [](const std::string& message) {
    std::string out;
    bool first = true;
    for (const auto& line : redact_secret_lines(message)) {
      if (!first) out.push_back(' ');
      first = false;
      for (char c : line) out.push_back(c == '\r' ? ' ' : c);
    }
    // A final line break produces no further line in the loop, so its blank is added here.
    if (!message.empty() && message.back() == '\n') out.push_back(' ');
    if (out.size() <= kLogMessageMaxBytes) return out;
    // Index of the first byte to drop. The loop below steps back while that byte is a UTF-8
    // continuation byte (10xxxxxx), so a character is dropped whole or kept whole. The size check
    // above makes the index valid.
    std::size_t cut = kLogMessageMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    return out.substr(0, cut) + " [truncated]";
  };
  const std::string id = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8";  // 36 characters, hidden
  // Each word is 1000 characters and a blank, about 500 KB together. Since hiding shortens them,
  // much more than 8192 bytes of input may be needed to fill the output.
  std::string many_long_ids;
  for (int i = 0; i < 500; ++i) many_long_ids += std::string(999, 'q') + std::to_string(i % 10) + " ";
  std::string many_lines;
  for (int i = 0; i < 3000; ++i) many_lines += "line " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
  // Several cases pad with blanks so that the secret starts just before byte 8192. With 8189
  // blanks, for example, the cut falls right after "sk-"; cutting before redacting would miss the
  // key.
  struct Case {
    const char* what;
    std::string message;
  } cases[] = {
      {"keyword far past the cut", std::string(20000, 'a') + " token=x"},
      {"identifier across the cut", std::string(8180, ' ') + id + " tail"},
      {"home folder across the cut", std::string(8185, ' ') + home + "/mods " + std::string(100, 'b')},
      {"key across the cut", std::string(8189, ' ') + "sk-abcdef_123 tail"},
      {"shrinking identifiers", many_long_ids},
      {"hidden name past the cut inside an earlier .zip", id + "_v2.zip " + std::string(9000, ' ') + id},
      {"many short lines", many_lines},
      {"cut right after a line", std::string(8192, 'x') + "\n" + "next"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_log_message(c.message), whole(c.message)) << c.what;
}

TEST(LogFile, RotatesPastOneMebibyte) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  fs::create_directories(dir);
  // The fixed part of a line, newline included; message_for subtracts its length, so sizes can be
  // given for whole lines.
  const std::string header = line_of("");  // a line with an empty message
  // A line whose total length is exactly `len`.
  auto message_for = [&](std::size_t len) { return std::string(len - header.size(), 'm'); };

  write_file(dir / "startup.log", std::string(1048000, 'o'));
  write_log_line_in(dir, "startup.log", message_for(576), kStamp, 42);
  // 1048000 + 576 is exactly 1048576 bytes, one mebibyte: the line still fits and nothing is
  // rotated.
  EXPECT_EQ(fs::file_size(dir / "startup.log"), 1048576u);
  EXPECT_FALSE(fs::exists(dir / "startup.log.old"));

  write_file(dir / "startup.log", std::string(1048000, 'o'));
  write_file(dir / "startup.log.old", "older generation");
  // One byte more would make 1048577, so the full file is moved aside first, replacing the older
  // generation, and the line starts a new file.
  write_log_line_in(dir, "startup.log", message_for(577), kStamp, 42);
  EXPECT_EQ(read_file(dir / "startup.log.old"), std::string(1048000, 'o'));
  EXPECT_EQ(read_file(dir / "startup.log"), line_of(message_for(577)));
}

TEST(LogFile, AnObstacleToRotationDropsLinesSilently) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  // A folder with something in it cannot be replaced by renaming a file onto it, so rotation must
  // fail.
  fs::create_directories(dir / "download.log.old" / "inner");
  write_file(dir / "download.log", std::string(1048570, 'o'));
  write_log_line_in(dir, "download.log", "will not fit", kStamp, 42);
  write_log_line_in(dir, "download.log", "nor this", kStamp, 42);
  // Six bytes were left below the limit. When rotation fails the lines are given up: the log
  // neither grows past its limit nor loses what it held.
  EXPECT_EQ(fs::file_size(dir / "download.log"), 1048570u);
  EXPECT_TRUE(fs::is_directory(dir / "download.log.old" / "inner"));
  // A file named logs in the way: nothing happens, nothing is thrown.
  write_file(tmp / "blocked", "");
  write_log_line_in(tmp / "blocked", "startup.log", "x", kStamp, 42);
  EXPECT_EQ(read_file(tmp / "blocked"), "");
}

TEST(LogFile, ManyThreadsWriteOnlyWholeLines) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own letter at its own length: thread 2 writes 502 times 'c'. The
      // total is about 854,000 bytes, below the rotation limit, so every line stays in one file.
      for (int i = 0; i < 200; ++i)
        write_log_line_in(dir, "download.log", std::string(500 + t, char('a' + t)), kStamp, 42);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(read_file(dir / "download.log"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const std::string prefix = std::string("[") + kStamp + "] pid=42 ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u);
    const std::string body = line.substr(prefix.size());
    ASSERT_FALSE(body.empty());
    // The first letter tells which length to expect, so a line mixed from two threads or cut short
    // fails here.
    EXPECT_EQ(body, std::string(500 + (body[0] - 'a'), body[0]));
  }
  // 8 threads with 200 lines each: no line may be lost.
  EXPECT_EQ(count, 1600);
}

TEST(LogFile, DefaultWriterUsesTheDataFolderClockAndPid) {
  TempDir tmp;
#ifdef _WIN32
  // The known folders are shared by every test process: this one gets a data folder of its own.
  set_data_folder_parent(tmp.path());
  write_log_line("startup.log", "INSTANCE token=abc\nnext");
  set_data_folder_parent({});
#else
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before the variable is changed, since that can invalidate the pointer. Whether old is
  // null still tells later if the variable was set at all.
  const std::string saved = old ? old : "";
  qel::testing::set_env("XDG_CONFIG_HOME", tmp.path().c_str());
  write_log_line("startup.log", "INSTANCE token=abc\nnext");
  if (old) qel::testing::set_env("XDG_CONFIG_HOME", saved.c_str());
  else qel::testing::unset_env("XDG_CONFIG_HOME");
#endif
  const std::string text = read_file(tmp / "QELDownloadStation" / "logs" / "startup.log");
  const std::regex form(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] pid=(\d+) \[敏感信息已隐藏\] next\n)");
  std::smatch m;
  // The whole file has to match, so it holds exactly one line. The first line of the message is
  // hidden entirely, "INSTANCE" included, while "next" is kept. The match refers into text, which
  // must outlive it.
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  EXPECT_EQ(m[1].str(), std::to_string(platform::current_pid()));
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_TRUE(std::regex_match(local_timestamp(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

}  // namespace
}  // namespace qel
