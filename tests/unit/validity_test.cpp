// Where a moment stands in a certificate's validity, and what the user is told of it.
#include "common/validity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "agent/cert_expiry.h"

namespace vkt::common {
namespace {

constexpr int64_t kFrom = 1797498000;  // 2026-12-17 09:00:00 UTC
constexpr int64_t kUntil = kFrom + 8 * 3600;

Moment At(int64_t seconds, int32_t nanos = 0) { return Moment::FromUnix(seconds, nanos); }

struct StandingCase {
  const char* name;
  Moment now;
  Standing standing;
  const char* text;
};

void PrintTo(const StandingCase& c, std::ostream* os) { *os << c.name; }

class StandingTest : public ::testing::TestWithParam<StandingCase> {};

// Valid from its first second (included) to its end (excluded), as OpenSSH counts.
TEST_P(StandingTest, AtEachEdge) {
  const Validity v{At(kFrom), At(kUntil)};
  EXPECT_EQ(StandingAt(v, GetParam().now), GetParam().standing);
  EXPECT_EQ(StandingText(v, GetParam().now), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, StandingTest,
    ::testing::Values(
        StandingCase{"DaysBefore", At(kFrom - 3 * 86400 - 7200), Standing::NotYetValid,
                     "not yet valid (starts in 3d 2h)"},
        StandingCase{"JustBefore", At(kFrom - 1, 500000000), Standing::NotYetValid,
                     "not yet valid (starts in 0s)"},
        StandingCase{"FirstMoment", At(kFrom), Standing::Valid, "valid for 8h 0m"},
        StandingCase{"Hours", At(kUntil - 7 * 3600 - 12 * 60 - 30), Standing::Valid,
                     "valid for 7h 12m"},
        StandingCase{"Minutes", At(kUntil - 250), Standing::Valid, "valid for 4m 10s"},
        StandingCase{"LastHalfSecond", At(kUntil - 1, 500000000), Standing::Valid, "valid for 0s"},
        StandingCase{"End", At(kUntil), Standing::Expired, "expired 0s ago"},
        StandingCase{"HoursAfter", At(kUntil + 2 * 3600 + 3 * 60 + 59), Standing::Expired,
                     "expired 2h 3m ago"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandingTest, NeverExpires) {
  const Validity v{At(kFrom), std::nullopt};
  EXPECT_EQ(StandingAt(v, At(kFrom + 1000000000)), Standing::Valid);
  EXPECT_EQ(StandingText(v, At(kFrom)), "valid, never expires");
  EXPECT_EQ(SecondsLeft(v, At(kFrom)), std::nullopt);
  EXPECT_EQ(agent::EndingSoonLine(v, At(kFrom)), std::nullopt);
}

TEST(SpanTextTest, TwoLargestUnits) {
  EXPECT_EQ(SpanText(0), "0s");
  EXPECT_EQ(SpanText(59), "59s");
  EXPECT_EQ(SpanText(60), "1m 0s");
  EXPECT_EQ(SpanText(3599), "59m 59s");
  EXPECT_EQ(SpanText(3600 + 120 + 5), "1h 2m");
  EXPECT_EQ(SpanText(86400 * 400 + 3600 * 23 + 59), "400d 23h");
  EXPECT_EQ(SpanText(-7380), "2h 3m");
  EXPECT_EQ(SpanText(INT64_MIN), "106751991167300d 15h");
}

#ifndef _WIN32
// Local time with its offset, in a zone set for the test (the Windows build reads the system's).
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "XYZ-1", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, LocalClockText) {
  EXPECT_EQ(LocalClockText(At(kUntil, 999999999)), "2026-12-17 18:00:00 +01:00");
  setenv("TZ", "ABC+5:30", 1);
  tzset();
  EXPECT_EQ(LocalClockText(At(kUntil)), "2026-12-17 11:30:00 -05:30");
}

// The lines of `vkt status` and of `vkt ssh` before it connects.
TEST_F(ZoneTest, ExpiryLines) {
  const Validity v{At(kFrom), At(kUntil)};
  EXPECT_EQ(agent::OutsideValidityLine(v, At(kUntil + 7380)),
            "Error: your certificate expired at 2026-12-17 18:00:00 +01:00 (2h 3m ago); log in "
            "again with: vkt login");
  EXPECT_EQ(agent::OutsideValidityLine(v, At(kFrom - 300)),
            "Error: your certificate is not valid before 2026-12-17 10:00:00 +01:00 (in 5m 0s); "
            "log in again with: vkt login");
  EXPECT_EQ(agent::OutsideValidityLine(v, At(kFrom)), std::nullopt);
  // Warned of while less than five minutes are left.
  EXPECT_EQ(agent::EndingSoonLine(v, At(kUntil - 300)), std::nullopt);
  EXPECT_EQ(agent::EndingSoonLine(v, At(kUntil - 299)),
            "Warning: your certificate expires at 2026-12-17 18:00:00 +01:00 (in 4m 59s); log in "
            "again with: vkt login");
  EXPECT_EQ(agent::EndingSoonLine(v, At(kUntil)), std::nullopt);
}
#endif

}  // namespace
}  // namespace vkt::common
