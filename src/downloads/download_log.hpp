#pragma once
#include <string>

namespace qel {
// One line into download.log; never fails towards the caller.
void download_log(const std::string& message);
}  // namespace qel
