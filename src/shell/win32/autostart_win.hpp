#pragma once
// Start with the Windows session: a value under the user's Run key that starts the running
// executable with no arguments.
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace qel::shell::win32 {

inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutostartValueName = "岚途客下载站";

struct AutostartEntry {
  std::wstring key = kRunKey;  // under HKEY_CURRENT_USER
  std::string name = kAutostartValueName;
};

// The value's text: the executable in double quotes, no arguments.
std::wstring autostart_command(const std::filesystem::path& executable);

// Registered means: the value exists and starts exactly this executable.
Result<bool> autostart_registered(const AutostartEntry& entry, const std::filesystem::path& executable);
Status enable_autostart(const AutostartEntry& entry, const std::filesystem::path& executable);
// A missing value is already disabled.
Status disable_autostart(const AutostartEntry& entry);
// Brings the registration in line with `wanted`; every failure is ignored.
void sync_autostart(bool wanted, const AutostartEntry& entry, const std::filesystem::path& executable);

}  // namespace qel::shell::win32
