/*
 * Checks the small JSON record kept beside a partial download, which tells a resume whether the
 * partial file may be continued, and the description of a path's state. The record lives at the
 * part path plus ".meta": write_part_meta stores a digest and a size, two readers give back one
 * field each, and part_meta_matches weighs both against the part's length and the requested
 * digest. Most tests write a record, often by hand to get malformed ones, and then ask the
 * readers. The file state tests at the end stand apart from the record.
 */
#include "downloads/part_meta.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <utime.h>
#endif

#include <gtest/gtest.h>

#include "core/killed_save.hpp"
#include "downloads/download_test_support.hpp"

namespace qel {
namespace {

using test::TempDir;
using test::write_file;

// 64 hexadecimal digits, the length of a SHA-256 digest; kDigestUpper is the same value in
// capitals, for telling apart "kept as stored" and "compared without regard to case".
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDigestUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(PartMeta, WriterKeepsFieldOrderAndReadersGiveItBack) {
  TempDir dir;
  const std::string part = (dir / "x.zip.part").string();
  write_part_meta(part, kDigest, 1048576);
  EXPECT_EQ(test::read_file(part + ".meta"), "{\"sha256\":\"" + kDigest + "\",\"size\":1048576}");
  EXPECT_EQ(read_part_meta_size(part), 1048576u);
  EXPECT_EQ(read_part_expected_sha256(part), kDigest);
  // An unknown digest and size are written out as "" and 0, not omitted, so both fields are
  // present in the record.
  write_part_meta(part, "", 0);
  EXPECT_EQ(test::read_file(part + ".meta"), "{\"sha256\":\"\",\"size\":0}");
}

// A kill while the record is rewritten (a resume rewrites it first) leaves the old record or
// the new one, so the next resume still keeps the partial file.
TEST(PartMeta, AKillDuringTheRewriteLeavesARecordTheResumeAccepts) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: each save runs in a forked child that kills itself";
#else
  TempDir dir;
  const std::string part = (dir / "x.zip.part").string();
  write_file(part, std::string(4096, 'p'));
  write_part_meta(part, kDigest, 1048576);
  const std::string record = test::read_file(part + ".meta");
  int kills = 0;
  for (auto step : testing::kEverySaveStep) {
    // A step for which this returns false is passed over and not counted; the total after the loop
    // makes sure that the loop did not skip its way to success.
    if (!testing::kill_save_at(step, [&] { write_part_meta(part, kDigestUpper, 1048576); })) continue;
    ++kills;
    const std::string now = test::read_file(part + ".meta");
    // Only a complete old or complete new text is accepted; an empty, cut or mixed record fails.
    EXPECT_TRUE(now == record || now == "{\"sha256\":\"" + kDigestUpper + "\",\"size\":1048576}") << now;
    // Holds for either record, since the two digests differ only in letter case and 4096 bytes do
    // not exceed the recorded 1048576.
    EXPECT_TRUE(part_meta_matches(part, 4096, kDigest));
    // Puts the first record back, so that each step starts from the same state and the comparison
    // with it stays valid.
    write_part_meta(part, kDigest, 1048576);
  }
  EXPECT_EQ(kills, 5);  // every step but the restriction, which is only for the data folder
#endif
}

TEST(PartMeta, SizeCapAppliesToBothReaders) {
  TempDir dir;
  const std::string part = (dir / "x.zip.part").string();
  const std::string body = "{\"sha256\":\"" + kDigest + "\",\"size\":1000}";
  // The limit is inclusive. The body is 89 bytes, so 16295 spaces bring it to exactly 16384, which
  // is still read; one more space makes the same valid JSON unreadable.
  for (std::size_t total : {std::size_t{16384}, std::size_t{16385}}) {
    // Pad with trailing white space, which the parser accepts.
    write_file(part + ".meta", body + std::string(total - body.size(), ' '));
    const bool readable = total <= 16384;
    EXPECT_EQ(read_part_meta_size(part).has_value(), readable) << total;
    EXPECT_EQ(read_part_expected_sha256(part).has_value(), readable) << total;
    // Length 10 and the same digest would match a readable record, so a false here can come only
    // from the size limit.
    EXPECT_EQ(part_meta_matches(part, 10, kDigest), readable) << total;
  }
}

// Each reader judges its own field: a negative, fractional, quoted or absent size leaves the
// digest readable, and a bad digest leaves the size readable. Text that is not one complete JSON
// object fails both. A digest counts if it is empty or has exactly 64 hexadecimal digits, and it
// comes back in its stored letter case.
TEST(PartMeta, RecordsAreJudgedAsStored) {
  struct Case {
    std::string record;
    // An empty optional means the reader must give no value, which differs from a stored 0 or a
    // stored empty digest.
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
  };
  const std::vector<Case> cases = {
      {"{\"sha256\":\"\",\"size\":0}", 0u, std::string()},
      {"{\"sha256\":\"" + kDigestUpper + "\",\"size\":5}", 5u, kDigestUpper},
      {"{\"sha256\":\"" + kDigest.substr(1) + "\",\"size\":5}", 5u, std::nullopt},
      {"{\"sha256\":\"" + kDigest + "0\",\"size\":5}", 5u, std::nullopt},
      {"{\"sha256\":\"" + kDigest.substr(1) + "g\",\"size\":5}", 5u, std::nullopt},
      {"{\"sha256\":5,\"size\":5}", 5u, std::nullopt},
      {"{\"size\":-1,\"sha256\":\"\"}", std::nullopt, std::string()},
      {"{\"size\":1.5,\"sha256\":\"\"}", std::nullopt, std::string()},
      {"{\"size\":\"1000\",\"sha256\":\"\"}", std::nullopt, std::string()},
      {"{\"sha256\":\"\"}", std::nullopt, std::string()},
      {"{\"sha256\":\"\",\"size\":18446744073709551615}", 18446744073709551615ull, std::string()},
      {"  {\"sha256\":\"\",\"size\":7} \n\t", 7u, std::string()},
      {"{\"sha256\":\"\",\"size\":7} {}", std::nullopt, std::nullopt},
      {"{\"sha256\":\"\",\"size\":7", std::nullopt, std::nullopt},
      {"[1,2]", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  TempDir dir;
  const std::string part = (dir / "x.zip.part").string();
  for (const auto& c : cases) {
    write_file(part + ".meta", c.record);
    EXPECT_EQ(read_part_meta_size(part), c.size) << c.record;
    EXPECT_EQ(read_part_expected_sha256(part), c.sha) << c.record;
  }
  std::filesystem::remove(part + ".meta");
  EXPECT_FALSE(read_part_meta_size(part));
  EXPECT_FALSE(read_part_expected_sha256(part));
}

// A part matches when the digests agree regardless of case and its length does not exceed the
// recorded size: with size 1000, a length of 1000 passes and 1001 fails. Size 0 sets no limit. An
// empty digest matches only an empty request.
TEST(PartMeta, MatchingRule) {
  struct Case {
    std::string sha;
    std::uint64_t size;
    std::uint64_t part_length;
    std::string expected;
    bool match;
  };
  const std::vector<Case> cases = {
      {"", 0, 123456, "", true},   // no digest, any length
      {"", 0, 0, kDigest, false},  // a request with a digest never matches ""
      {kDigestUpper, 1000, 1000, kDigest, true},
      {kDigest, 1000, 1000, kDigestUpper, true},
      {kDigest, 1000, 1001, kDigest, false},                    // part longer than the record's size
      {kDigest, 0, 99999, kDigest, true},                       // size 0 accepts any length
      {kDigest, 1000, 10, "", false},                           // stored digest, request without one
      {kDigest.substr(1), 1000, 10, kDigest.substr(1), false},  // 63 digits never match
  };
  TempDir dir;
  const std::string part = (dir / "x.zip.part").string();
  for (const auto& c : cases) {
    // The writer stores the digest unchecked, which the 63-digit case relies on: both sides are
    // equal there, yet the match is refused.
    write_part_meta(part, c.sha, c.size);
    EXPECT_EQ(part_meta_matches(part, c.part_length, c.expected), c.match)
        << c.sha << " " << c.size << " " << c.part_length << " " << c.expected;
  }
  std::filesystem::remove(part + ".meta");
  // Without a record even the empty request fails, although it matches a record with an empty
  // digest in the first case.
  EXPECT_FALSE(part_meta_matches(part, 0, ""));
}

TEST(FileState, DescribesFilesFoldersAndMissingPaths) {
  TempDir dir;
  const auto missing = describe_file_state(dir / "nope");
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["os_error"], 2);
  EXPECT_NE(missing["error"].get<std::string>().find("(os error 2)"), std::string::npos);
  // The json object sorts its keys, so a dump that starts with "error" also shows that no "bytes"
  // key is present.
  EXPECT_EQ(missing.dump().rfind("{\"error\":", 0), 0u);

  const auto folder = describe_file_state(dir.path());
  EXPECT_EQ(folder["exists"], true);
  EXPECT_EQ(folder["is_file"], false);

  write_file(dir / "f.bin", "12345");
  const auto file = describe_file_state(dir / "f.bin");
  EXPECT_EQ(file["bytes"], 5);
  EXPECT_EQ(file["is_file"], true);
  EXPECT_EQ(file["readonly"], false);
  EXPECT_TRUE(file["modified_unix"].is_number_unsigned());
  EXPECT_EQ(file.dump().rfind("{\"bytes\":5,\"exists\":true,\"is_file\":true,\"modified_unix\":", 0), 0u);

#ifndef _WIN32  // a time before 1970 is set through utime
  // 1000 seconds before 1970 cannot be given as the unsigned number used for modified_unix, so
  // null is expected instead of a wrapped value.
  struct utimbuf old_times {
    - 1000, -1000
  };
  ASSERT_EQ(::utime((dir / "f.bin").c_str(), &old_times), 0);
#endif
  // Replaces the whole mode with read bits only; the same file reported readonly as false before
  // this.
  std::filesystem::permissions(dir / "f.bin", std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::others_read);
  const auto old = describe_file_state(dir / "f.bin");
#ifndef _WIN32
  EXPECT_TRUE(old["modified_unix"].is_null());
#endif
  EXPECT_EQ(old["readonly"], true);
}

}  // namespace
}  // namespace qel
