/*
 * Reports the host's system name, processor and processor count through Win32 calls.
 */
#include "platform/machine.hpp"

#include <windows.h>

namespace qel::platform {

// The names uname gives on Linux, for the same processors.
std::string_view os_name() { return "windows"; }

std::string machine_architecture() {
  // The native call gives the real processor even when an x86 process runs under WOW64.
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "i686";
    case PROCESSOR_ARCHITECTURE_ARM: return "armv7l";
    // An architecture outside the four above comes back as an empty string.
    default: return {};
  }
}

long online_processor_count() { return static_cast<long>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

}  // namespace qel::platform
