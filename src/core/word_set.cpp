#include "core/word_set.hpp"

#include "core/ascii.hpp"

namespace qel {

namespace {

// The byte itself and, for a word matched without case, its upper-case twin.
std::vector<unsigned char> spellings(unsigned char c, bool any_ascii_case) {
  if (any_ascii_case && c >= 'a' && c <= 'z') return {c, static_cast<unsigned char>(c - 'a' + 'A')};
  return {c};
}

}  // namespace

void WordSet::add(std::string_view word, bool any_ascii_case) {
  const auto first = static_cast<unsigned char>(word.front());
  const Word w{std::string(word.substr(1)), any_ascii_case};
  for (unsigned char a : spellings(first, any_ascii_case)) {
    by_first_[a].push_back(w);
    if (word.size() == 1) {
      // Any byte may follow; a one-byte word at the end of a text is told apart there.
      last_[a] = true;
      for (unsigned b = 0; b < 256; ++b) pairs_.set(a << 8 | b);
      continue;
    }
    for (unsigned char b : spellings(static_cast<unsigned char>(word[1]), any_ascii_case)) pairs_.set(a << 8 | b);
  }
}

bool WordSet::found_at(const unsigned char* at, std::size_t left) const {
  for (const Word& w : by_first_[at[0]]) {
    const std::size_t len = w.rest.size();
    if (left - 1 < len) continue;
    std::size_t k = 0;
    if (w.any_ascii_case) {
      while (k < len && ascii_lower(static_cast<char>(at[k + 1])) == w.rest[k]) ++k;
    } else {
      while (k < len && at[k + 1] == static_cast<unsigned char>(w.rest[k])) ++k;
    }
    if (k == len) return true;
  }
  return false;
}

bool WordSet::found_in(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return false;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (pairs_[p[i] << 8 | p[i + 1]] && found_at(p + i, n - i)) return true;
  return last_[p[n - 1]];
}

}  // namespace qel
