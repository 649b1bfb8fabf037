#pragma once
// Calendar fields of a moment, in the local time zone or in UTC (thread-safe forms).
#include <ctime>

namespace qel::platform {

std::tm local_time(std::time_t t);
std::tm utc_time(std::time_t t);

}  // namespace qel::platform
