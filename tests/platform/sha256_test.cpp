/*
 * Hashes each input twice, in one update and in pieces, and compares both digests as lower-case
 * hex with the known value, so the result cannot depend on how the input is split.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::platform {
namespace {

std::string hex(const std::array<std::uint8_t, 32>& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xe3 becomes "e3".
  for (auto b : d) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

TEST(Sha256Digest, KnownVectorsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* expected;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256Digest whole;
    whole.update(c.input);
    EXPECT_EQ(hex(whole.finish()), c.expected) << c.input.size();
    Sha256Digest pieces;
    // The million bytes make 244 full pieces and one of 1308. Empty input makes none, so finish
    // runs without any update.
    for (std::size_t at = 0; at < c.input.size(); at += 4093) pieces.update(std::string_view(c.input).substr(at, 4093));
    EXPECT_EQ(hex(pieces.finish()), c.expected) << c.input.size();
  }
}

}  // namespace
}  // namespace qel::platform
