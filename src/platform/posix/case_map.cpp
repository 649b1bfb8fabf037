/*
 * Lowers one code point by C.UTF-8 rules, whatever the process locale; without that locale it
 * stays unchanged.
 */
#include "platform/case_map.hpp"

#include <locale.h>
#include <wctype.h>

namespace qel::platform {

char32_t simple_lower_case(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
}

}  // namespace qel::platform
