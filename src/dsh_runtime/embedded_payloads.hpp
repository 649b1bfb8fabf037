#pragma once
// The runtime payloads carried in this executable (linked only into the client and the
// page host).
#include "dsh_runtime/runtime_files.hpp"

namespace qel {

DshPayloads embedded_dsh_payloads();

}  // namespace qel
