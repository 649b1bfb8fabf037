#pragma once
// The Linux launcher (file manager over D-Bus, xdg-open for links) and the GTK dialogs.
#include <functional>
#include <memory>

#include "shell/shell_port.hpp"

namespace qel::shell {

std::shared_ptr<Launcher> make_linux_launcher();
std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<bool()> main_exists);

}  // namespace qel::shell
