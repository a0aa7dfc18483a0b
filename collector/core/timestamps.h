// Clock texts of the collector: stored time stamps and the log's time of day.
#pragma once

#include <ctime>
#include <string>

namespace tallyfern {

// Local time with UTC offset, whole seconds: 2025-03-01T14:05:09+03:00.
std::string now_iso();
// Local time of day: 14:05:09.
std::string ts();
// The calendar fields of `t` in local time, on either platform.
std::tm local_time(std::time_t t);

}  // namespace tallyfern
