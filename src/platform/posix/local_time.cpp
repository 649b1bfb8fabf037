/*
 * Splits times into calendar fields with the reentrant calls, avoiding their shared static buffer.
 */
#include "platform/local_time.hpp"

namespace qel::platform {

std::tm local_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace qel::platform
