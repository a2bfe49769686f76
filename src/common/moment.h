#pragma once
// A moment in time to the nanosecond with the zone offset it was written in, and its text forms:
// the certificate-time form "2024-01-01 00:00:00 +0000 UTC" (host_id's validity times), RFC 3339
// (host_id's rotation_end) and the local forms for a person.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vkt::common {

struct Moment {
  int64_t seconds = kZeroSeconds;  // since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;               // 0 to 999999999
  int32_t offset = 0;              // zone offset in seconds east of UTC, for writing only

  // Year 1, January 1, 00:00:00 UTC: the moment of a record that was never set.
  static constexpr int64_t kZeroSeconds = -62135596800;

  static Moment FromUnix(int64_t seconds, int32_t nanos = 0) { return {seconds, nanos, 0}; }
  // The calendar fields of a UTC time (as gmtime and ASN1_TIME_to_tm fill them).
  static Moment FromUtcFields(const std::tm& utc);
  static Moment Now();

  // Nanoseconds since 1970 (fits easily for years 1 to 9999).
  __int128 Nanos() const { return static_cast<__int128>(seconds) * 1000000000 + nanos; }
  bool operator==(const Moment& o) const { return Nanos() == o.Nanos() && offset == o.offset; }
};

// "2006-01-02 15:04:05[.fraction] +0000 UTC" in UTC; the fraction only when not zero, trailing
// zeros dropped.
std::string CertTimeText(const Moment& m);
// Reads that form; the moment is fixed by the numeric offset; the zone word is checked for form.
Result<Moment> ParseCertTime(std::string_view text);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped), "Z" for a zero offset.
std::string RFC3339Text(const Moment& m);
Result<Moment> ParseRFC3339(std::string_view text);

// The moment in local time, as "2006-01-02 15:04:05.999999999 -0700 MST".
std::string LocalTimeText(const Moment& m);

// The moment in local time to the second, with the zone's offset: "2026-12-17 18:02:11 +01:00".
std::string LocalClockText(const Moment& m);

// A signed nanosecond count as hours, minutes and seconds: "720h0m0s", "-1h30m0.5s".
std::string DurationText(int64_t nanos);

// A span of seconds, sign dropped, in its two largest units for a person: "3d 4h", "7h 12m",
// "2m 5s", "42s".
std::string SpanText(int64_t seconds);

// b - a in nanoseconds, saturated to the range of int64.
int64_t SaturatingSub(const Moment& b, const Moment& a);

// m moved by `nanos`.
Moment AddNanos(const Moment& m, int64_t nanos);

}  // namespace vkt::common
