#pragma once
// The system's Unicode case table: the simple lower-case mapping of one code point.
namespace qel::platform {

// The code point itself when it has no lower-case form (or the table is unavailable).
char32_t simple_lower_case(char32_t cp);

}  // namespace qel::platform
