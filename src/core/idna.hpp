#pragma once
// International domain names to ASCII the way the URL standard asks: UTS #46 processing,
// non-transitional, without STD3 rules or hyphen checks, with the bidi and joiner rules,
// and "xn--" labels that must be valid punycode of a valid label.
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// `domain` is UTF-8. Returns the ASCII form (labels with other characters as "xn--"
// punycode), or nothing when the standard refuses the name. Does not apply the URL
// standard's forbidden code point rule or refuse an empty result: the host parser does.
std::optional<std::string> idna_to_ascii(std::string_view domain);

}  // namespace qel
