#pragma once
// Whether a text holds any of a few fixed words, in one pass over the text: each byte is looked
// up among the words that start with it, so a long text is not searched once per word.
#include <array>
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
  std::array<bool, 256> starts_{};  // some word starts with this byte
  std::array<std::vector<Word>, 256> by_first_;
};

}  // namespace qel
