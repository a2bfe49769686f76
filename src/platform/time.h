#pragma once
// Local time: the calendar fields of a moment in the system's time zone, with that zone's offset
// and name at the moment. posix/time.cpp and windows/time.cpp.

#include <ctime>
#include <optional>
#include <string>

namespace vkt::platform {

struct LocalTime {
  std::tm fields{};
  long offset = 0;   // seconds east of UTC
  std::string zone;  // the zone's abbreviation, "CET", "PDT"
};

// nullopt when the time cannot be represented in local time.
std::optional<LocalTime> ToLocalTime(std::time_t t);

}  // namespace vkt::platform
