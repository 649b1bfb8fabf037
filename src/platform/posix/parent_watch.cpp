/*
 * Asks the Linux kernel to send this process SIGTERM once its parent ends.
 */
#include "platform/parent_watch.hpp"

#include <sys/prctl.h>

#include <csignal>

namespace qel::platform {

void end_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }

}  // namespace qel::platform
