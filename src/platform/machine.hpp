#pragma once
// What the machine is: processor architecture and the number of processors in use.
#include <string>

namespace qel::platform {

// "x86_64", "aarch64", ...; empty when the system does not say.
std::string machine_architecture();
// Processors currently online; 0 when unknown.
long online_processor_count();

}  // namespace qel::platform
