#pragma once
// The file and folder pickers as GTK file chooser dialogs, modal on the calling (main) thread.
#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "shell/shell_port.hpp"

namespace qel::shell {

// `parent` answers the window the dialogs belong to (null when there is none).
std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent);

}  // namespace qel::shell
