#pragma once
// What the machine is: its system, processor architecture and the number of processors in use.
#include <string>
#include <string_view>

namespace qel::platform {

// "windows" or "linux".
std::string_view os_name();
// "x86_64", "aarch64", ...; empty when the system does not say.
std::string machine_architecture();
// Processors currently online; 0 when unknown.
long online_processor_count();

}  // namespace qel::platform
