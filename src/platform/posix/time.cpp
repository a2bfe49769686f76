/*
 * Splits a time into local calendar fields and copies the zone's offset and name beside them.
 */
#include "platform/time.h"

namespace vkt::platform {

std::optional<LocalTime> ToLocalTime(std::time_t t) {
  LocalTime local;
  if (!localtime_r(&t, &local.fields)) return std::nullopt;
  local.offset = local.fields.tm_gmtoff;
  local.zone = local.fields.tm_zone ? local.fields.tm_zone : "";
  return local;
}

}  // namespace vkt::platform
