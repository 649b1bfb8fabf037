#pragma once
// The file clipboard as file managers use it: text/uri-list and x-special/gnome-copied-files.
#include <memory>

#include "shell/shell_port.hpp"

namespace qel::shell {

std::shared_ptr<FileClipboard> make_gtk_file_clipboard();

}  // namespace qel::shell
