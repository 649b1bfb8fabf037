#pragma once
// Which system this build runs on, for the few rules that differ by system but stay pure
// functions tested on both (they take the answer as a parameter, defaulting to this one).
namespace qel::platform {

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

}  // namespace qel::platform
