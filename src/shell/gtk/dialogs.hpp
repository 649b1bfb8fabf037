#pragma once
// The file and folder pickers as GTK file chooser dialogs, modal on the calling (main) thread.
#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "shell/shell_port.hpp"

namespace qel::shell {

// `parent` answers the window the dialogs belong to (null when there is none); the choosers
// carry its title.
std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent);

// Ends the main loop, also while a chooser runs its own loop inside it: the choosers close as
// cancelled, so that a quit never waits for the user. On the main thread.
void quit_main_loop();

}  // namespace qel::shell
