/*
 * Tests the clean-up at program start of files that an earlier update left beside the executable.
 * finish_pending_update_for() reads the result file and compares its digest with that of the
 * running program. On a match it moves the result and the previous program into the data folder
 * and writes one log line. Any other readable result is left in place without a word, while an
 * error writes a line and keeps the files.
 */
#include "shell/update_pending.hpp"

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::update {
namespace {

namespace fs = std::filesystem;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

const std::string kSuccessLine = "UPDATE 已核对更新成功，旧版备份和结果日志已迁入软件数据目录";

// The result file and the previous program lie beside the executable, their destinations below the
// data folder. The constructor does not create the data folder, so a test can tell from its
// absence that nothing was moved.
struct Rig {
  TempDir tmp;
  fs::path exe = tmp / "bin" / "qel-download-station";
  fs::path result = exe.string() + ".update.log";
  fs::path previous = exe.string() + ".old";
  fs::path data = tmp / "data";
  // The name contains .legacy, so it does not collide with the qel-download-station.old that an
  // installation writes to the same folder.
  fs::path backup = data / "update-backups" / "qel-download-station.legacy.old";
  fs::path log = data / "logs" / "update.log";
  std::vector<std::string> lines;

  Rig() {
    fs::create_directories(exe.parent_path());
    write_file(exe, "running program");
  }
  // Must hash the same text that the constructor writes as the executable.
  std::string digest() const { return sha256_hex("running program"); }
  void run() {
    finish_pending_update_for(exe, data, [this](std::string_view l) { lines.emplace_back(l); });
  }
};

std::string upper(std::string s) {
  // The cast is needed because toupper() is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PendingUpdate, AdoptsAMatchingSuccessWithBothFiles) {
  Rig rig;
  // Two byte-order marks, a blank, capital digits and a Windows line end are all tolerated around
  // a matching result.
  const std::string content = "\xEF\xBB\xBF\xEF\xBB\xBF SUCCESS " + upper(rig.digest()) + "\r\n";
  write_file(rig.result, content);
  write_file(rig.previous, "previous program");
  fs::create_directories(rig.log.parent_path());
  fs::create_directories(rig.backup.parent_path());
  // Older files at both destinations must be replaced and must not stop the move.
  write_file(rig.log, "older result");
  write_file(rig.backup, "older backup");
  rig.run();
  EXPECT_EQ(rig.lines, std::vector<std::string>{kSuccessLine});
  EXPECT_EQ(read_file(rig.backup), "previous program");
  // The result is moved byte for byte, marks and line end included.
  EXPECT_EQ(read_file(rig.log), content);
  EXPECT_FALSE(fs::exists(rig.result));
  EXPECT_FALSE(fs::exists(rig.previous));
  EXPECT_EQ(read_file(rig.exe), "running program");
}

TEST(PendingUpdate, WithoutPreviousExecutableOnlyTheResultMoves) {
  Rig rig;
  write_file(rig.result, "SUCCESS " + rig.digest());
  rig.run();
  EXPECT_EQ(rig.lines, std::vector<std::string>{kSuccessLine});
  EXPECT_EQ(read_file(rig.log), "SUCCESS " + rig.digest());
  // With no previous program there is nothing to back up, yet the update still counts as a
  // success.
  EXPECT_FALSE(fs::exists(rig.backup));
}

TEST(PendingUpdate, AnythingButAMatchingSuccessIsLeftAloneSilently) {
  const std::string other = sha256_hex("another program");
  // Serves only to supply the digest for the rows.
  Rig probe;
  // The rows miss by little: a keyword in small letters, a digest one digit short, a tab where a
  // space belongs. The match is strict in these points although it ignores the case of the digest.
  const std::string contents[] = {
      "FAILED Replacement failed: busy",
      "success " + probe.digest(),
      "SUCCESS " + other,
      "SUCCESS " + probe.digest().substr(1),
      "SUCCESS\t" + probe.digest(),
      "",
      "SUCCESS " + probe.digest() + std::string(4096, ' '),  // longer than any result line
  };
  for (const auto& content : contents) {
    // A fresh rig for each row, so nothing carries over from the one before.
    Rig rig;
    write_file(rig.result, content);
    write_file(rig.previous, "previous program");
    rig.run();
    EXPECT_TRUE(rig.lines.empty()) << content;
    EXPECT_EQ(read_file(rig.result), content);
    EXPECT_TRUE(fs::exists(rig.previous));
    EXPECT_FALSE(fs::exists(rig.data));
  }
  // Without a result file there is no line and no data folder, as on an ordinary start.
  Rig none;
  none.run();
  EXPECT_TRUE(none.lines.empty());
  EXPECT_FALSE(fs::exists(none.data));
}

TEST(PendingUpdate, FailuresWriteTheLineAndKeepTheFiles) {
  {
    Rig rig;
    // The byte 0xFF cannot occur in UTF-8, so the file is unreadable as text. That is reported as
    // an error, unlike a readable text that does not match.
    write_file(rig.result, "SUCCESS \xff" + rig.digest());
    write_file(rig.previous, "previous program");
    rig.run();
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines[0],
              "UPDATE 更新遗留文件迁移未完成：Invalid or incomplete multibyte or wide character (os error 84)"
              "（原文件保留供恢复）");
    EXPECT_TRUE(fs::exists(rig.result));
    EXPECT_TRUE(fs::exists(rig.previous));
  }
  {
    Rig rig;  // a file where the backup folder should be
    write_file(rig.result, "SUCCESS " + rig.digest());
    fs::create_directories(rig.data);
    // A plain file takes the folder's place, so nothing can be created beneath it. The move fails
    // even though this rig has no previous program to back up.
    write_file(rig.data / "update-backups", "");
    rig.run();
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines[0], "UPDATE 更新遗留文件迁移未完成：Not a directory (os error 20)（原文件保留供恢复）");
    // The result file stays, so it is still there for a later attempt.
    EXPECT_TRUE(fs::exists(rig.result));
  }
}

}  // namespace
}  // namespace qel::update
