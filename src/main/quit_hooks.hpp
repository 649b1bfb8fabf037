#pragma once
// The clean-ups every way of quitting runs: the directory probe is cancelled, the assistant's
// local access is switched off and its running agent task is told to stop. The desktop shell,
// the page host and the update installer share them.
#include "core/neighbours.hpp"
#include "shell/page_commands.hpp"

namespace qel {

shell::QuitHooks quit_hooks_for(const Neighbours& neighbours);

}  // namespace qel
