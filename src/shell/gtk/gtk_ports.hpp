#pragma once
// The Linux launcher (file manager over D-Bus, xdg-open for links), the GTK dialogs and the
// file clipboard.
#include <functional>

#include <gtk/gtk.h>
#include <memory>

#include "shell/shell_port.hpp"

namespace qel::shell {

std::shared_ptr<Launcher> make_linux_launcher();
// `parent` answers the window the dialogs belong to (null when there is none).
std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent);
// The clipboard as file managers use it: text/uri-list and x-special/gnome-copied-files.
std::shared_ptr<FileClipboard> make_gtk_file_clipboard();

}  // namespace qel::shell
