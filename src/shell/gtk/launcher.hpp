#pragma once
// The Linux launcher: links through xdg-open, folders and items through the desktop's file
// manager over D-Bus.
#include <memory>

#include "shell/shell_port.hpp"

namespace qel::shell {

std::shared_ptr<Launcher> make_linux_launcher();

}  // namespace qel::shell
