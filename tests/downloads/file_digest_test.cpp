#include "downloads/file_digest.hpp"

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "downloads/download_test_support.hpp"

namespace qel {
namespace {

using test::TempDir;

TEST(Sha256File, MatchesTheStandardDigest) {
  TempDir dir;
  test::write_file(dir / "empty", "");
  EXPECT_EQ(*sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Crosses the 1 MiB read buffer several times, with a short tail.
  std::string big(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
  test::write_file(dir / "big", big);
  EXPECT_EQ(*sha256_file(dir / "big"), sha256_hex(big));
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);
  EXPECT_FALSE(sha256_file(dir.path()).ok());  // a folder cannot be read
}

TEST(DigestText, EqualIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(digest_text_equal("abcDEF09", "ABCdef09"));
  EXPECT_FALSE(digest_text_equal("abc", "abcd"));
  EXPECT_FALSE(digest_text_equal("\xc3\x84", "\xc3\xa4"));  // no folding beyond ASCII
}

TEST(TextHelpers, Digest) {
  EXPECT_TRUE(is_hex_digest(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace qel
