#include "platform/time.h"

#include <windows.h>

#include <cwchar>

namespace vkt::platform {
namespace {

// Windows names zones in full ("W. Europe Standard Time"); the usual short form is made of the
// name's capitals ("WEST"), and the zone whose key is "UTC" is called just that.
std::string ZoneAbbreviation(bool daylight) {
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return "";
  if (std::wcscmp(info.TimeZoneKeyName, L"UTC") == 0) return "UTC";
  const wchar_t* name = daylight ? info.DaylightName : info.StandardName;
  std::string caps;
  for (const wchar_t* p = name; *p; ++p) {
    if (*p >= L'A' && *p <= L'Z') caps += static_cast<char>(*p);
  }
  return caps;
}

}  // namespace

std::optional<LocalTime> ToLocalTime(std::time_t t) {
  LocalTime local;
  if (_localtime64_s(&local.fields, &t) != 0) return std::nullopt;
  // The local fields read as UTC are ahead of the moment by exactly the zone's offset.
  std::tm fields = local.fields;
  const __time64_t asUtc = _mkgmtime64(&fields);
  if (asUtc == -1) return std::nullopt;
  local.offset = static_cast<long>(asUtc - t);
  local.zone = ZoneAbbreviation(local.fields.tm_isdst > 0);
  return local;
}

}  // namespace vkt::platform
