/*
 * Answers questions about the host through uname and sysconf; an empty string or 0 means the
 * answer could not be had.
 */
#include "platform/machine.hpp"

#include <sys/utsname.h>
#include <unistd.h>

namespace qel::platform {

std::string_view os_name() { return "linux"; }

std::string machine_architecture() {
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

long online_processor_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 0;
}

}  // namespace qel::platform
