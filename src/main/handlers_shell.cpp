// Page command handlers of this area, registered with the dispatcher at start-up.
#include "main/dispatcher.hpp"

namespace qel {

void register_shell_handlers(CommandRegistry& registry) { (void)registry; }

}  // namespace qel
