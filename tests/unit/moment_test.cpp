// The time text forms: certificate times and RFC 3339.
#include "common/moment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace vkt::common {
namespace {

// A text that fails to parse is recorded and gives a default Moment, so the remaining cases still
// run. ASSERT cannot be used here, as it needs a function returning void.
Moment Cert(const char* text) {
  auto m = ParseCertTime(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Moment{};
}

TEST(CertTimeTest, Forms) {
  struct {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"2024-01-01 00:00:00 +0000 UTC", 1704067200, 0},
      {"2023-10-17 05:32:29.5 +0000 UTC", 1697520749, 500000000},
      {"2023-10-17 05:32:29.123456789 +0000 UTC", 1697520749, 123456789},
      {"2024-01-01 02:00:00 +0200 EET", 1704067200, 0},
      {"2024-02-29 12:00:00 -0130 ABCT", 1709213400, 0},
  };
  // The numeric offset is subtracted to get UTC and the zone's name does not change the result:
  // 12:00 at -0130 is 13:30 UTC, 5400 seconds after 1709208000.
  for (const auto& c : cases) {
    Moment m = Cert(c.text);
    EXPECT_EQ(m.seconds, c.seconds) << c.text;
    EXPECT_EQ(m.nanos, c.nanos) << c.text;
  }
  EXPECT_EQ(CertTimeText(Moment::FromUnix(1704067200)), "2024-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(CertTimeText(Moment::FromUnix(1697520749, 500000000)),
            "2023-10-17 05:32:29.5 +0000 UTC");
}

// Each text breaks one rule, such as a missing offset or zone name, hour 24, 29 February in a
// common year, a lower-case zone, a trailing space or a one-digit month.
TEST(CertTimeTest, RejectedForms) {
  for (const char* text : {"2024-01-01 00:00:00 +0000", "2024-01-01T00:00:00Z",
                           "2024-01-01 00:00:00 UTC", "2024-01-01 24:00:00 +0000 UTC",
                           "2023-02-29 00:00:00 +0000 UTC", "2024-01-01 00:00:00 +0000 utc",
                           "2024-01-01 00:00:00 +0000 UTC ", "", "2024-1-01 00:00:00 +0000 UTC"}) {
    EXPECT_FALSE(ParseCertTime(text)) << text;
  }
}

// Certificate times come as UTC calendar fields (ASN1_TIME_to_tm); the same seconds on every
// platform, before 1970 and after 2038 included.
TEST(CertTimeTest, FromUtcFields) {
  struct {
    int year, month, day, hour, minute, second;
    int64_t seconds;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2024, 2, 29, 12, 0, 0, 1709208000},
      {2023, 10, 17, 5, 32, 29, 1697520749},
      {1950, 6, 1, 0, 0, 0, -618105600},
      {2100, 1, 1, 0, 0, 1, 4102444801},
  };
  for (const auto& c : cases) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so February 2024 is 124 and 1.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    EXPECT_EQ(Moment::FromUtcFields(tm).seconds, c.seconds) << c.year << "-" << c.month;
  }
}

TEST(RFC3339Test, KeepsOffsetAndFraction) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2030-05-01T10:00:00.5+02:00",
                           "1999-12-31T23:59:59.123456789-05:30", "2024-06-01T00:00:00Z"}) {
    auto m = ParseRFC3339(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(RFC3339Text(*m), text);
  }
  // Not every text comes back unchanged: a fraction of zeros is dropped and +00:00 is written as
  // Z.
  EXPECT_EQ(RFC3339Text(*ParseRFC3339("2024-06-01T00:00:00.000+00:00")), "2024-06-01T00:00:00Z");
  // A default Moment is the first instant of year 1, not the Unix epoch.
  EXPECT_EQ(RFC3339Text(Moment{}), "0001-01-01T00:00:00Z");
  for (const char* text : {"yesterday", "2024-06-01 00:00:00Z", "2024-06-01T00:00:00",
                           "2024-06-01T00:00:00+0200", "2024-13-01T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(text)) << text;
}

}  // namespace
}  // namespace vkt::common
