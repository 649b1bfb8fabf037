#include "core/word_set.hpp"
#include "core/ascii.hpp"

namespace qel {

void WordSet::add(std::string_view word, bool any_ascii_case) {
  const auto first = static_cast<unsigned char>(word.front());
  Word w{std::string(word.substr(1)), any_ascii_case};
  starts_[first] = true;
  by_first_[first].push_back(w);
  if (any_ascii_case && first >= 'a' && first <= 'z') {
    starts_[first - 'a' + 'A'] = true;
    by_first_[first - 'a' + 'A'].push_back(std::move(w));
  }
}

bool WordSet::found_in(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!starts_[p[i]]) continue;
    for (const Word& w : by_first_[p[i]]) {
      const std::size_t len = w.rest.size();
      if (n - i - 1 < len) continue;
      const unsigned char* at = p + i + 1;
      std::size_t k = 0;
      if (w.any_ascii_case) {
        while (k < len && ascii_lower(static_cast<char>(at[k])) == w.rest[k]) ++k;
      } else {
        while (k < len && at[k] == static_cast<unsigned char>(w.rest[k])) ++k;
      }
      if (k == len) return true;
    }
  }
  return false;
}

}  // namespace qel
