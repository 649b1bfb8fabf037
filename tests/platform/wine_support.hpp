#pragma once
// Whether a Windows test runs under Wine, for the few cases where Wine answers less than Windows.
#ifdef _WIN32
#include <windows.h>
#endif

namespace qel::testing {

inline bool under_wine() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace qel::testing
