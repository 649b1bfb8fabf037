#pragma once
// The desktop shell on GTK 3 + WebKitGTK: builds the window "main" with the pages, the
// tray and the dialogs, registers them for the page commands and runs the event loop.
#include <memory>

#include "context/app_context.hpp"
#include "core/neighbours.hpp"
#include "shell/shell_start.hpp"

namespace qel::shell {

// The shell facilities set_config drives; usable before the window exists (they act on
// the window once it does).
std::shared_ptr<ShellControl> make_gtk_shell_control();

// Setup, then the event loop; ends the process with the exit request's code.
int run_gtk_shell(const ShellStart& start, const context::AppContext& ctx);

}  // namespace qel::shell
