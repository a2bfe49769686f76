#pragma once
// What the user is told of the user certificate's dates, by `vkt status` and before `vkt ssh`
// connects.

#include <optional>
#include <string>

#include "common/validity.h"

namespace vkt::agent {

// Less than this left: `vkt ssh` connects, and warns.
inline constexpr int64_t kEndingSoonSeconds = 5 * 60;

// "Error: your certificate expired at <local time> (2h 3m ago); log in again with: vkt login",
// or "... is not valid before <local time> (in 5m 0s); ..."; nullopt while it is valid.
std::optional<std::string> OutsideValidityLine(const common::Validity& v,
                                               const common::Moment& now);

// "Warning: your certificate expires at <local time> (in 4m 10s); log in again with: vkt login"
// while less than kEndingSoonSeconds are left; nullopt otherwise.
std::optional<std::string> EndingSoonLine(const common::Validity& v, const common::Moment& now);

}  // namespace vkt::agent
