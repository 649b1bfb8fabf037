#pragma once
// Whether a text holds any of a few fixed words, in one pass over the text: each pair of
// adjacent bytes is looked up among the pairs that begin a word, so a long text is not searched
// once per word, and common letters that merely begin a word cost no comparison.
#include <array>
#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class WordSet {
 public:
  // `word` must not be empty. With `any_ascii_case`, A-Z in the text match a-z in the word
  // (the word is given in lower case), as a search in the text with A-Z lower-cased would.
  void add(std::string_view word, bool any_ascii_case);
  bool found_in(std::string_view text) const;

 private:
  struct Word {
    std::string rest;  // after the first byte
    bool any_ascii_case;
  };
  bool found_at(const unsigned char* at, std::size_t left) const;
  std::bitset<65536> pairs_;      // some word begins with these two bytes (or is the first alone)
  std::array<bool, 256> last_{};  // some one-byte word is this byte
  std::array<std::vector<Word>, 256> by_first_;
};

}  // namespace qel
