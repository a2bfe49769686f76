#pragma once
// The validity window of a certificate, and where a moment stands in it, told for a person.

#include <optional>
#include <string>

#include "common/moment.h"

namespace vkt::common {

struct Validity {
  Moment from;                  // the first moment it is valid
  std::optional<Moment> until;  // the first moment it is no longer valid; none: it never expires
};

enum class Standing { NotYetValid, Valid, Expired };

Standing StandingAt(const Validity& v, const Moment& now);

// Whole seconds from `a` to `b`, rounded down: a certificate that ends at 12:00:00 has 0 seconds
// left at 11:59:59.5, and ended 1 second ago at 12:00:00.5.
int64_t SecondsBetween(const Moment& a, const Moment& b);

// Seconds from `now` to the end (negative once it has passed); none for one that never expires.
std::optional<int64_t> SecondsLeft(const Validity& v, const Moment& now);

// "valid for 7h 12m", "valid, never expires", "expired 2h 3m ago", "not yet valid (starts in 5m
// 0s)".
std::string StandingText(const Validity& v, const Moment& now);

}  // namespace vkt::common
