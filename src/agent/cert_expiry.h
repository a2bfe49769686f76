#pragma once
// What the user is told of the user certificate's dates, by `vkt status` and before `vkt ssh`
// connects.

#include <optional>
#include <string>

#include "base/result.h"
#include "common/paths.h"
#include "common/reporter.h"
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

// Before `vkt ssh` connects: a user certificate outside its validity is refused with
// OutsideValidityLine on standard error (kind Exit), as a server would refuse it without saying
// why; one that ends soon is warned of once (EndingSoonLine, a notice). A file that cannot be read
// as a certificate passes: the credential loading tells that in its own words.
Status CheckDatesBeforeConnecting(const common::StatePaths& paths, const std::string& certPath,
                                  common::Reporter& reporter);

}  // namespace vkt::agent
