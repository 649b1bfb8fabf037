#pragma once
// The shell's view of the started client: what a desktop shell receives from start-up.
#include "main/startup.hpp"
#include "shell/shell_start.hpp"

namespace qel {

shell::ShellStart shell_start_for(StartedApp& app);

}  // namespace qel
