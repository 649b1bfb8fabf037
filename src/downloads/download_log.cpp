#include "downloads/download_log.hpp"

#include "core/log.hpp"

namespace qel {
void download_log(const std::string& message) { write_log_line("download.log", message); }
}  // namespace qel
