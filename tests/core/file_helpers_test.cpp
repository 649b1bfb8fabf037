/*
 * Checks the file helpers against fixed results: digests, file identities, normalised path text,
 * millisecond times and the sentences shown for I/O errors. Most tests run a table of inputs, and
 * the exact sentences count as part of the result, so rewording one in the helpers means changing
 * it here. Tests that touch files work in a temporary folder of their own and share no state.
 * Cases that need links, a FIFO or utimes are skipped on Windows.
 */
#include <cerrno>
#include "core/file_helpers.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;
using qel::testing::write_file;

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the digest of "abc", so the way the input is split has no
  // influence.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex_digest(), sha256_hex("abc"));
}

TEST(FileIdentityByHandle, OnlyAnIndependentRegularFileAtExactlyThatPath) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: its cases are symbolic links, a FIFO and /dev/zero, which Wine cannot make";
#else
  TempDir tmp;
  const auto file = tmp / "auth.json";
  write_file(file, "{}");
  auto ok = file_identity_by_handle(file, true);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->valid());

  fs::create_symlink(file, tmp / "link.json");
  // A second name for the same file is enough for refusal, even though twice.json itself is a
  // regular file and not a symbolic link.
  write_file(tmp / "twice.json", "x");
  fs::create_hard_link(tmp / "twice.json", tmp / "second-name.json");
  fs::create_directories(tmp / "dir");
  // "via" leads back to the same folder, so "via/auth.json" ends in the very file accepted above.
  // Only the path to it differs, which is why that case expects a sentence of its own.
  fs::create_directory_symlink(tmp.path(), tmp / "via");
  ASSERT_EQ(::mkfifo((tmp / "pipe.json").c_str(), 0600), 0);  // no writer: an open that waits never ends
  struct Case {
    fs::path path;
    const char* sentence;
  } cases[] = {
      {tmp / "missing.json", "官方运行授权被占用或无法读取，未清理文件"},
      {tmp / "dir", "官方运行授权被占用或无法读取，未清理文件"},
      {tmp / "link.json", "授权文件不是独立普通文件，未清理"},
      {tmp / "twice.json", "授权文件不是独立普通文件，未清理"},
      {tmp / "via" / "auth.json", "授权文件实际路径不匹配，未清理"},
      {tmp / "pipe.json", "授权文件不是独立普通文件，未清理"},
      {"/dev/zero", "授权文件不是独立普通文件，未清理"},
  };
  for (const auto& c : cases) {
    auto r = file_identity_by_handle(c.path, false);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.sentence) << c.path;
  }
#endif
}

TEST(NormalizeFinalPath, WindowsTextRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\\\?\\\\\\?\\C:\\Users\\Player\\X", "c:/users/player/x"},
      {"\\\\?\\UNC\\Server\\Share\\f", "unc/server/share/f"},
      {"C:\\ÄÖ\\Ω\\İ", "c:/äö/ω/i\xCC\x87"},
      {"already/lower", "already/lower"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_final_path(c.in), c.out);
}

TEST(FileBasicIdentity, EqualUntilTheFileChanges) {
  TempDir tmp;
  const auto file = tmp / "mod.zip";
  write_file(file, "1234");
  // This one handle serves all the later queries, so the test shows that a change made to the file
  // after opening is noticed through it.
  auto h = file_identity_by_handle(file, false);
  ASSERT_TRUE(h.ok());
  auto a = file_basic_identity(*h);
  auto b = file_basic_identity(*h);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size, 4u);
  // The pause lets the modification time move on even where the clock of the file system is
  // coarse; the size also changes, from 4 to 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(file, "12345");
  auto c = file_basic_identity(*h);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(*a, *c);
  // A handle that holds no file gives an error, not an identity that might equal another one.
  EXPECT_EQ(file_basic_identity(platform::FileHandle()).error(), "无法确认模组文件身份");
}

TEST(TimeHelpers, ModifiedAndCurrentMilliseconds) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it sets sub-millisecond times with utimes";
#else
  TempDir tmp;
  const auto file = tmp / "f";
  write_file(file, "");
  // Fractions are cut off, not rounded: 900 microseconds count as 0 ms, and below 123456
  // microseconds count as 123 ms.
  timeval times[2] = {{0, 900}, {0, 900}};  // 0.9 ms after the epoch
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  EXPECT_EQ(modified_unix_ms(file), 0);
  timeval later[2] = {{1700000000, 123456}, {1700000000, 123456}};
  ASSERT_EQ(::utimes(file.c_str(), later), 0);
  EXPECT_EQ(modified_unix_ms(file), 1700000000123);
  // -1 marks a file that cannot be read, which keeps it apart from the valid time 0 above. Folders
  // have a time as well.
  EXPECT_EQ(modified_unix_ms(tmp / "missing"), -1);
  EXPECT_GT(modified_unix_ms(tmp.path()), 0);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The values are unsigned, so the smaller is subtracted from the larger; the other way round the
  // difference would wrap to a huge number.
  EXPECT_LE(now > unix_time_ms() ? now - unix_time_ms() : unix_time_ms() - now, 1000u);
#endif
}

TEST(IoErrorText, SubstringRulesInOrder) {
  const std::string disk = "磁盘空间不足，无法写入文件（请清理空间后重试）";
  const std::string busy =
      "无法替换模组文件，可能被游戏、启动器或安全软件占用，也可能没有写入权限。请关闭占用程序或检查目录权限后重试；已保留下载断点";
  // The second case matches both rules and shows that the disk rule comes first. Matching is by
  // plain substring, so "os error 32x" still counts as 32, and it respects case, so "no space" is
  // returned as it came. Codes 13 and 4 match no rule.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"No space left on device (os error 28)", disk},
      {"ENOSPC and os error 5", disk},
      {"The process cannot access the file (os error 32)", busy},
      {"拒绝访问。 (os error 5)", busy},
      {"Permission denied (os error 13)", "Permission denied (os error 13)"},
      {"Broken pipe (os error 32x)", busy},
      {"Input/output error (os error 4)", "Input/output error (os error 4)"},
      {"no space", "no space"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_error_text(c.in), c.out) << c.in;
}

// On this system the decision follows the error's kind; the printed number means nothing here
// (os error 5 is an I/O error, 32 a broken pipe).
TEST(IoErrorText, DecidesByErrorKind) {
  const std::string disk = "磁盘空间不足，无法写入文件（请清理空间后重试）";
  const std::string busy =
      "无法替换模组文件，可能被游戏、启动器或安全软件占用，也可能没有写入权限。请关闭占用程序或检查目录权限后重试；已保留下载断点";
  // The text handed in holds "os error 5", which the text-only overload would turn into the busy
  // sentence. EIO and EPIPE must return it unchanged, which proves that only the error code
  // decides here. EDQUOT is not defined everywhere, hence its guard.
  struct Case {
    int error;
    std::string out;
  } cases[] = {
      {ENOSPC, disk},
      {EACCES, busy},
      {EPERM, busy},
      {EBUSY, busy},
      {ETXTBSY, busy},
      {EROFS, busy},
      {EIO, "shown text (os error 5)"},
      {EPIPE, "shown text (os error 5)"},
#ifdef EDQUOT
      {EDQUOT, disk},
#endif
  };
  // The numbers are errno values, so they are wrapped in the generic category, where they compare
  // equal to the portable std::errc conditions.
  for (const auto& c : cases)
    EXPECT_EQ(io_error_text(std::error_code(c.error, std::generic_category()), "shown text (os error 5)"), c.out)
        << c.error;
}

}  // namespace
}  // namespace qel
