#pragma once
// Whether this Windows program runs under Wine, which leaves out some of Windows' checks.
#ifdef _WIN32
#include <windows.h>

namespace qel::testing {

inline bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace qel::testing
#endif
