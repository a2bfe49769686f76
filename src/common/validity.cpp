/*
 * Places a moment in a validity window and words the result. Comparisons use full nanoseconds,
 * while the spans shown are whole seconds taken from a saturated difference.
 */
#include "common/validity.h"

namespace vkt::common {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

}  // namespace

int64_t SecondsBetween(const Moment& a, const Moment& b) {
  const int64_t nanos = SaturatingSub(b, a);
  // Division truncates toward zero, so a negative remainder takes one more off: -0.5 s gives 0 - 1
  // = -1.
  return nanos / kNanosPerSecond - (nanos % kNanosPerSecond < 0 ? 1 : 0);
}

Standing StandingAt(const Validity& v, const Moment& now) {
  if (now.Nanos() < v.from.Nanos()) return Standing::NotYetValid;
  // The end is exclusive: at exactly `until` the certificate has expired.
  if (v.until && now.Nanos() >= v.until->Nanos()) return Standing::Expired;
  return Standing::Valid;
}

std::optional<int64_t> SecondsLeft(const Validity& v, const Moment& now) {
  if (!v.until) return std::nullopt;
  return SecondsBetween(now, *v.until);
}

std::string StandingText(const Validity& v, const Moment& now) {
  switch (StandingAt(v, now)) {
    case Standing::NotYetValid:
      return "not yet valid (starts in " + SpanText(SecondsBetween(now, v.from)) + ")";
    case Standing::Expired: return "expired " + SpanText(SecondsBetween(*v.until, now)) + " ago";
    case Standing::Valid: break;
  }
  if (!v.until) return "valid, never expires";
  return "valid for " + SpanText(*SecondsLeft(v, now));
}

}  // namespace vkt::common
