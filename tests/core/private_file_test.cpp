#include "core/private_file.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/error_kinds.hpp"
#include "platform/fs_private.hpp"
#include "platform/links_support.hpp"
#include "platform/windows_names.hpp"
#include "platform/processes.hpp"
#include "platform/mode_support.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/wine_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

bool has_temp_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".qel-write-", 0) == 0) return true;
  return false;
}

TEST(PrivateFile, SaveInsideDataFolderCreatesFoldersAndIsOwnerOnly) {
  TempDir tmp;
  const auto data = tmp / "QELDownloadStation";
  const auto target = data / "sub" / "x.json";
  ASSERT_TRUE(write_private_file(target, "x", data).ok());
  EXPECT_EQ(read_file(target), "x");
  EXPECT_MODE(target, 0600u);
  EXPECT_MODE(data / "sub", 0700u);
  EXPECT_FALSE(has_temp_files(data / "sub"));
  // Replacing keeps the mode and the new content.
  ASSERT_TRUE(write_private_file(target, "second", data).ok());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_MODE(target, 0600u);
}

TEST(PrivateFile, SaveOutsideDataFolderFollowsTheUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Windows has no umask";
#else
  TempDir tmp;
  const mode_t old = ::umask(022);
  const auto target = tmp / "downloads" / "a.txt";
  Status s = write_private_file(target, "a", tmp / "QELDownloadStation");
  ::umask(old);
  ASSERT_TRUE(s.ok());
  EXPECT_MODE(target, 0644u);
#endif
}

TEST(PrivateFile, LinkTargetsAreRefusedAndTheirTargetsUntouched) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it plants symbolic links, which Wine cannot make";
#else
  TempDir tmp;
  const auto real = tmp / "real.txt";
  write_file(real, "keep");
  const auto link = tmp / "data" / "link.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  auto s = write_private_file(link, "evil", tmp / "data");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "拒绝覆盖链接文件");
  auto r = refuse_link_target(link, "evil", tmp / "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "拒绝写入链接文件");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "keep");
  // A dangling link is refused too: nothing may appear at its target.
  fs::create_symlink(tmp / "nowhere", tmp / "data" / "dangling");
  EXPECT_EQ(write_private_file(tmp / "data" / "dangling", "x", tmp / "data").error(), "拒绝覆盖链接文件");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_FALSE(has_temp_files(tmp / "data"));
#endif
}

TEST(PrivateFile, InterruptedSavesKeepTheOldFileAndLeaveNoTemporary) {
  using detail::SaveStep;
  struct Case {
    SaveStep step;
    const char* sentence;
  } cases[] = {
      {SaveStep::CreateTemp, "无法创建保存文件，请检查权限和磁盘空间"},
      {SaveStep::Write, "保存未完成，请检查磁盘空间"},
      {SaveStep::Flush, "保存未完成，请检查磁盘空间"},
      {SaveStep::Restrict, "无法限制凭据文件访问，请选择当前 Windows 用户可管理的目录"},
      {SaveStep::Rename, "无法替换保存文件，原数据已保留，请检查权限或文件占用"},
  };
  TempDir tmp;
  const auto data = tmp / "data";
  const auto target = data / "config.json";
  ASSERT_TRUE(write_private_file(target, "old", data).ok());
  for (const auto& c : cases) {
    auto s = detail::write_private_file_failing_at(target, "new content", data, c.step);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.sentence);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(has_temp_files(data)) << c.sentence;
  }
}

// The old file itself moves to its other name as the new one takes its place: no copy, never
// one file under two names, owner-only like every private file.
TEST(PrivateFile, KeepingTheOldFileMovesItAsideWhole) {
  TempDir tmp;
  const auto data = tmp / "data";
  const auto target = data / "h.json";
  const auto content = [](std::string bytes) {
    return [bytes](const platform::FileHandle& f) -> Status {
      std::error_code ec;
      platform::write_all(f, bytes, ec);
      return ec ? fail("write") : Status{};
    };
  };
  fs::create_directories(data);
  write_file(target, "old");
#ifndef _WIN32
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
  std::error_code ec;
  const auto old_status = platform::status_of_path(target, ec);
  ASSERT_TRUE(write_private_file_keeping_old(target, "h.previous.json", content("new"), data));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(data / "h.previous.json"), "old");
  const auto kept = platform::status_of_path(data / "h.previous.json", ec);
  EXPECT_TRUE(platform::same_file(kept, old_status));
  EXPECT_EQ(kept.link_count, 1u);
  EXPECT_EQ(fs::hard_link_count(target), 1u);
  EXPECT_MODE(data / "h.previous.json", 0600u);
  // The next save replaces what was kept.
  ASSERT_TRUE(write_private_file_keeping_old(target, "h.previous.json", content("newer"), data));
  EXPECT_EQ(read_file(data / "h.previous.json"), "new");
  EXPECT_EQ(read_file(target), "newer");

  // Where the old file cannot move, nothing changes.
  fs::remove(data / "h.previous.json");
  fs::create_directories(data / "h.previous.json" / "inner");
  EXPECT_EQ(write_private_file_keeping_old(target, "h.previous.json", content("lost"), data).error(),
            "无法替换保存文件，原数据已保留，请检查权限或文件占用");
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_FALSE(has_temp_files(data));
  EXPECT_EQ(write_private_file_keeping_old(target, "h.json", content("lost"), data).error(), "保存目录无效");
  EXPECT_EQ(write_private_file_keeping_old(target, "../x.json", content("lost"), data).error(), "保存目录无效");
  EXPECT_EQ(read_file(target), "newer");
#ifndef _WIN32
  // A link at the other name is refused like one at the target.
  fs::remove_all(data / "h.previous.json");
  fs::create_symlink(tmp / "elsewhere", data / "h.previous.json");
  EXPECT_EQ(write_private_file_keeping_old(target, "h.previous.json", content("lost"), data).error(),
            "拒绝覆盖链接文件");
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
#endif
}

TEST(PrivateFile, RealFailuresGiveTheirSentences) {
  TempDir tmp;
  EXPECT_EQ(write_private_file("relative.json", "x", tmp.path()).error(), "保存目录无效");
  // A file where the folder should be.
  write_file(tmp / "blocker", "");
  EXPECT_EQ(write_private_file(tmp / "blocker" / "x.json", "x", tmp.path()).error(),
            "无法创建保存目录，请检查权限和磁盘空间");
  // A folder in the target's place cannot be replaced; it stays as it was.
  fs::create_directories(tmp / "dir" / "inner");
  EXPECT_EQ(write_private_file(tmp / "dir", "x", tmp.path()).error(),
            "无法替换保存文件，原数据已保留，请检查权限或文件占用");
  EXPECT_TRUE(fs::is_directory(tmp / "dir" / "inner"));
  EXPECT_FALSE(has_temp_files(tmp.path()));
}

TEST(PrivateFile, ConcurrentSavesOfOneTargetLeaveOneWholeContent) {
  TempDir tmp;
  const auto target = tmp / "t.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&, i] { EXPECT_TRUE(write_private_file(target, std::string(1000, char('a' + i)), tmp.path()).ok()); });
  for (auto& t : threads) t.join();
  const auto content = read_file(target);
  ASSERT_EQ(content.size(), 1000u);
  EXPECT_EQ(content, std::string(1000, content[0]));
  EXPECT_FALSE(has_temp_files(tmp.path()));
}

// Each way of failing says which step failed: the file cannot be examined, it is a link, the
// owner-only list cannot be built (Windows: its SDDL cannot be converted; no real file makes
// that happen, so the step is given), the list cannot be set.
TEST(PrivateFile, RestrictToOwnerSaysWhichStepFailed) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  fs::permissions(tmp / "f", fs::perms::all);
  ASSERT_TRUE(restrict_to_owner(tmp / "f").ok());
  EXPECT_MODE(tmp / "f", 0600u);

  fs::create_directories(tmp / "folder");
  testing::PlantedLinks links;
  const bool linked = links.plant(tmp / "folder", tmp / "link");
  const detail::ApplyMode system = platform::set_mode_nofollow;
  const detail::ApplyMode no_list = [](const fs::path&, unsigned, std::error_code& ec) {
    ec = platform::owner_only_list_unavailable();
  };
  const detail::ApplyMode not_set = [](const fs::path&, unsigned, std::error_code& ec) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
  };
  struct Case {
    const char* what;
    fs::path path;
    detail::ApplyMode apply;
    const char* sentence;
  };
  std::vector<Case> cases = {
      {"missing", tmp / "missing", system, "无法验证凭据文件"},
      {"list cannot be built", tmp / "f", no_list, "无法建立凭据文件权限"},
      {"list cannot be set", tmp / "f", not_set, "无法限制凭据文件访问，请选择当前 Windows 用户可管理的目录"},
  };
  if (linked) cases.push_back({"a link", tmp / "link", system, "凭据文件不能是重解析链接"});
  for (const auto& c : cases) {
    const Status st = detail::restrict_to_owner_with(c.path, c.apply);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error(), c.sentence) << c.what;
  }
}

// Where a file of ours is written into a folder others use, a link at its name is refused, and
// so is any other kind of reparse point (Windows knows them by their tag), each with its own
// sentence; a plain file or a free name is written.
TEST(PrivateFile, RefuseLinkTargetNamesWhatItRefused) {
  struct Tag {
    std::uint32_t tag;
    bool link;
  };
  for (const Tag& t : std::vector<Tag>{
           {0xA000000Cu, true},   // symbolic link
           {0xA0000003u, true},   // junction (mount point)
           {0xA000001Du, true},   // WSL symbolic link
           {0x8000001Bu, false},  // app execution alias
           {0x9000001Au, false},  // cloud file placeholder
           {0x80000013u, false},  // deduplicated file
           {0x80000017u, false},  // compressed (WOF) file
           {0x80000023u, false},  // Unix socket
           {0u, true},            // no tag could be read
       })
    EXPECT_EQ(platform::is_link_reparse_tag(t.tag), t.link) << std::hex << t.tag;

  TempDir tmp;
  fs::create_directories(tmp / "game" / "folder");
  write_file(tmp / "game" / "plain.json", "old");
  testing::PlantedLinks links;
  const bool linked = links.plant(tmp / "game" / "folder", tmp / "game" / "link");
  struct Case {
    const char* name;
    std::string outcome;  // "" when written
  };
  std::vector<Case> cases = {{"plain.json", ""}, {"new.json", ""}};
  if (linked) cases.push_back({"link", "拒绝写入链接文件"});
  for (const auto& c : cases) {
    const Status st = refuse_link_target(tmp / "game" / c.name, "new", tmp / "data");
    EXPECT_EQ(st ? std::string() : st.error(), c.outcome) << c.name;
    if (st) {
      EXPECT_EQ(read_file(tmp / "game" / c.name), "new") << c.name;
    }
  }
  EXPECT_TRUE(fs::is_directory(tmp / "game" / "folder"));
  EXPECT_TRUE(fs::is_empty(tmp / "game" / "folder"));
}

TEST(PrivateFile, PrivateFolderIsMadeOrTightened) {
  TempDir tmp;
  ASSERT_TRUE(make_private_folder(tmp / "a" / "b"));
  EXPECT_MODE(tmp / "a" / "b", 0700u);
  fs::create_directories(tmp / "open");
#ifndef _WIN32  // no mode to loosen, and Wine cannot make a symbolic link
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0755), 0);
#endif
  ASSERT_TRUE(make_private_folder(tmp / "open"));
  EXPECT_MODE(tmp / "open", 0700u);
#ifndef _WIN32
  fs::create_directory_symlink(tmp / "open", tmp / "link");
  EXPECT_FALSE(make_private_folder(tmp / "link"));
#endif
  write_file(tmp / "file", "x");
  EXPECT_FALSE(make_private_folder(tmp / "file"));
}

// A running process as a writer: its id and its start time.
std::string running_writer(int pid) {
  return std::to_string(pid) + "-" + std::to_string(platform::process_start(pid).started_filetime);
}

TEST(PrivateFile, OnlyLeftoversOfEndedWritersAreRemoved) {
  TempDir tmp;
  const std::string hex(32, 'c');
  // A save of this process names it as its writer.
  EXPECT_EQ(writer_identity(), running_writer(static_cast<int>(platform::current_pid())));
  const std::string mine = writer_temp_name(kSaveTempPrefix, hex);
  EXPECT_EQ(mine, ".qel-write-" + writer_identity() + "-" + hex);
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".qel-write-999999999-1-" + hex, true},  // no process has that id
      {".qel-write-99999999-0-" + std::string(32, '0'), true},
      {".qel-write-19999999999-1-" + hex, false},  // no process id is that long
      {mine, false},
#ifndef _WIN32                                                           // under Wine the parent is a Linux process
      {".qel-write-" + running_writer(::getppid()) + "-" + hex, false},  // still running
      // Its id now belongs to a process that started at another time: the writer has ended.
      {".qel-write-" + std::to_string(::getppid()) + "-1-" + hex, true},
      // A writer that could not tell its start is judged by its id alone.
      {".qel-write-" + std::to_string(::getppid()) + "-0-" + hex, false},
#endif
      {".qel-write-999999999-1-" + std::string(31, 'c'), false},
      {".qel-write-999999996-1-" + std::string(32, 'C'), false},  // Windows names ignore case
      {".qel-write-999999999-" + hex, false},                     // no start time: not a name of ours
      {".qel-write-x-1-" + hex, false},
      {".qel-write--1-" + hex, false},
      {".qel-write-1--" + hex, false},
      {"config.json", false},
  };
  for (const auto& c : cases) write_file(tmp / c.name, "x");
  // Only regular files are ours: a link or a folder of the pattern stays, and so does a
  // link's target.
  write_file(tmp / "target", "kept");
#ifndef _WIN32  // Wine cannot make a symbolic link
  fs::create_symlink(tmp / "target", tmp / (".qel-write-999999998-1-" + hex));
#endif
  fs::create_directories(tmp / (".qel-write-999999997-1-" + hex));
  remove_save_leftovers(tmp.path());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(tmp / (".qel-write-999999998-1-" + hex)));
#endif
  EXPECT_EQ(read_file(tmp / "target"), "kept");
  EXPECT_TRUE(fs::is_directory(tmp / (".qel-write-999999997-1-" + hex)));
}

TEST(RandomId, ThirtyTwoLowerHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = random_id();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Base64, EncodeAndDecodeTable) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
               {"岚", "5bKa"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
  // The encoder works a block of 3,072 bytes at a time: lengths around and across the block's
  // edge, each ending in every padding form.
  for (std::size_t n : {3071u, 3072u, 3073u, 3074u, 6144u, 10000u}) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    const std::string encoded = base64_encode(plain);
    EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(base64_decode(encoded), plain) << n;
    EXPECT_EQ(encoded.substr(4092, 8), base64_encode(plain.substr(3069, 6))) << n;
  }
}

TEST(Base64, DecodeSkipsLineBreaksAndPaddingAndRejectsOthers) {
  EXPECT_EQ(base64_decode("Zm\r\n9v"), "foo");
  EXPECT_EQ(base64_decode("Zm9"), "fo");  // leftover bits dropped
  EXPECT_EQ(base64_decode("Z=m=9=v"), "foo");
  EXPECT_FALSE(base64_decode("Zm 9v").has_value());
  EXPECT_FALSE(base64_decode("Zm9v-").has_value());

  // Long texts go four characters at a time between line breaks placed anywhere.
  std::string plain;
  for (int i = 0; i < 3000; ++i) plain.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  const std::string encoded = base64_encode(plain);
  for (std::size_t every : {76u, 75u, 3u}) {
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += every) wrapped += encoded.substr(i, every) + "\r\n";
    EXPECT_EQ(base64_decode(wrapped), plain) << every;
  }
  EXPECT_FALSE(base64_decode(encoded.substr(0, 400) + "\x80" + encoded.substr(400)).has_value());
  EXPECT_FALSE(base64_decode(encoded.substr(0, 401) + "*AAA" + encoded.substr(401)).has_value());
}

TEST(ProtectedStorage, RoundTripsAndFailsCleanlyWithoutTheRightKey) {
  TempDir tmp;
  const auto key = tmp / "keys" / "user.key";
  auto blob = dpapi_protect("abc", key);
  ASSERT_TRUE(blob.has_value());
  EXPECT_MODE(key, 0600u);
  EXPECT_MODE(key.parent_path(), 0700u);
  EXPECT_EQ(dpapi_unprotect(*blob, key), "abc");
  EXPECT_EQ(dpapi_unprotect(*dpapi_protect("", key), key), "");
  EXPECT_NE(*dpapi_protect("abc", key), *blob);  // fresh nonce each time
#ifdef _WIN32
  // DPAPI holds the user's key; another user's blob is the platform's windows_facilities_test.
  auto raw = *base64_decode(*blob);
  raw[raw.size() / 2] ^= 1;
  // Wine's DPAPI keeps no integrity check: there a damaged blob may still open.
  if (!testing::under_wine()) {
    EXPECT_FALSE(dpapi_unprotect(base64_encode(raw), key).has_value());
  }
  EXPECT_FALSE(dpapi_unprotect("not base64!", key).has_value());
#else

  // Another user's (another key's) data.
  const auto other = tmp / "other" / "user.key";
  ASSERT_TRUE(dpapi_protect("zzz", other).has_value());
  EXPECT_FALSE(dpapi_unprotect(*blob, other).has_value());
  // Damaged data, bad base64, missing key: nothing, and the key file is never created by unprotect.
  auto raw = *base64_decode(*blob);
  raw[raw.size() / 2] ^= 1;
  EXPECT_FALSE(dpapi_unprotect(base64_encode(raw), key).has_value());
  EXPECT_FALSE(dpapi_unprotect("not base64!", key).has_value());
  const auto missing = tmp / "missing" / "user.key";
  EXPECT_FALSE(dpapi_unprotect(*blob, missing).has_value());
  EXPECT_FALSE(fs::exists(missing));
  // A key readable by others is not trusted.
  fs::permissions(key, fs::perms::others_read, fs::perm_options::add);
  EXPECT_FALSE(dpapi_unprotect(*blob, key).has_value());
#endif
}

TEST(ProtectedStorage, UnprotectGivesOnlyValidUtf8Text) {
  TempDir tmp;
  const auto key = tmp / "user.key";
  auto blob = dpapi_protect(std::string("\xff\xfe", 2), key);
  ASSERT_TRUE(blob.has_value());
  EXPECT_FALSE(dpapi_unprotect(*blob, key).has_value());
}

// A key whose creation was ended between linking its temporary file into place and removing that
// name: the second name of the key in use goes at its next use; other files stay.
TEST(ProtectedStorage, AKeysLeftoverSecondNameGoesAtItsNextUse) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Windows keeps no key file";
#else
  TempDir tmp;
  const auto key = tmp / "keys" / "user.key";
  const auto blob = dpapi_protect("abc", key);
  ASSERT_TRUE(blob.has_value());
  fs::create_hard_link(key, tmp / "keys" / ".key-0011223344556677");
  write_file(tmp / "keys" / ".key-8899aabbccddeeff", std::string(32, 'k'));
  write_file(tmp / "keys" / "notes", "kept");
  EXPECT_EQ(dpapi_unprotect(*blob, key), "abc");
  EXPECT_FALSE(fs::exists(tmp / "keys" / ".key-0011223344556677"));
  EXPECT_EQ(fs::hard_link_count(key), 1u);
  EXPECT_TRUE(fs::exists(tmp / "keys" / ".key-8899aabbccddeeff"));
  EXPECT_TRUE(fs::exists(tmp / "keys" / "notes"));
  EXPECT_EQ(dpapi_unprotect(*blob, key), "abc");
#endif
}

// The piece-by-piece forms give, in all, what the whole calls give, wherever the pieces are cut.
TEST(Base64, PiecesGiveWhatTheWholeGives) {
  std::string plain;
  for (int i = 0; i < 10000; ++i) plain.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  const std::string encoded = base64_encode(plain);
  for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 3072u, 4097u}) {
    Base64Encoder encoder;
    Base64Decoder decoder;
    std::string text, bytes;
    for (std::size_t at = 0; at < plain.size(); at += piece)
      encoder.add(std::string_view(plain).substr(at, piece), text);
    encoder.finish(text);
    EXPECT_EQ(text, encoded) << piece;
    for (std::size_t at = 0; at < encoded.size(); at += piece)
      EXPECT_TRUE(decoder.add(std::string_view(encoded).substr(at, piece), bytes)) << piece;
    EXPECT_EQ(bytes, plain) << piece;
  }
  // A bad character fails the piece it is in and every piece after it.
  Base64Decoder decoder;
  std::string bytes;
  EXPECT_TRUE(decoder.add("Zm9v", bytes));
  EXPECT_FALSE(decoder.add("Zm*v", bytes));
  EXPECT_FALSE(decoder.add("Zm9v", bytes));
}

TEST(ProtectedStorage, PiecesGiveWhatTheWholeGives) {
  TempDir tmp;
  const auto key = tmp / "user.key";
  std::string plain;
  for (int i = 0; i < 3000; ++i) plain += "中" + std::to_string(i);
  const std::string sealed = *dpapi_protect(plain, key);
  for (std::size_t piece : {1u, 5u, 16u, 17u, 4096u, 1000000u}) {
    // Protected in pieces, opened whole; and the other way round.
    auto protect = DpapiStream::protect(key);
    ASSERT_TRUE(protect);
    std::string text;
    for (std::size_t at = 0; at < plain.size(); at += piece)
      ASSERT_TRUE(protect->add(std::string_view(plain).substr(at, piece), text));
    ASSERT_TRUE(protect->finish(text));
    EXPECT_EQ(dpapi_unprotect(text, key), plain) << piece;

    auto unprotect = DpapiStream::unprotect(key);
    ASSERT_TRUE(unprotect);
    std::string opened;
    bool ok = true;
    for (std::size_t at = 0; at < sealed.size(); at += piece)
      ok = ok && unprotect->add(std::string_view(sealed).substr(at, piece), opened);
    EXPECT_TRUE(ok && unprotect->finish(opened)) << piece;
    EXPECT_EQ(opened, plain) << piece;
  }
  // Opening in pieces comes to nothing where the whole call gives nothing: text cut short or
  // grown, a changed byte anywhere (its end included), text that is no UTF-8.
  std::vector<std::string> refused = {sealed.substr(0, 20), *dpapi_protect(std::string("\xe4\xb8", 2), key)};
#ifdef _WIN32
  // Wine's DPAPI keeps no integrity check: there a damaged blob may still open.
  const bool damage_shows = !testing::under_wine();
#else
  const bool damage_shows = true;
#endif
  if (damage_shows) {
    auto raw = *base64_decode(sealed);
    refused.push_back(sealed.substr(0, sealed.size() - 8));
    refused.push_back(sealed + "AAAA");
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, raw.size() / 2, raw.size() - 1}) {
      std::string changed = raw;
      changed[at] ^= 1;
      refused.push_back(base64_encode(changed));
    }
  }
  for (const std::string& text : refused) {
    ASSERT_FALSE(dpapi_unprotect(text, key).has_value());
    auto unprotect = DpapiStream::unprotect(key);
    ASSERT_TRUE(unprotect);
    std::string opened;
    bool ok = true;
    for (std::size_t at = 0; at < text.size(); at += 7)
      ok = ok && unprotect->add(std::string_view(text).substr(at, 7), opened);
    EXPECT_FALSE(ok && unprotect->finish(opened)) << text.size();
  }
}

}  // namespace
}  // namespace qel
