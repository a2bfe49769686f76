#include "agent/cert_expiry.h"

namespace vkt::agent {
namespace {

constexpr char kLogInAgain[] = "; log in again with: vkt login";

}  // namespace

std::optional<std::string> OutsideValidityLine(const common::Validity& v,
                                               const common::Moment& now) {
  switch (common::StandingAt(v, now)) {
    case common::Standing::Valid: return std::nullopt;
    case common::Standing::NotYetValid:
      return "Error: your certificate is not valid before " + common::LocalClockText(v.from) +
             " (in " + common::SpanText(common::SecondsBetween(now, v.from)) + ")" + kLogInAgain;
    case common::Standing::Expired: break;
  }
  return "Error: your certificate expired at " + common::LocalClockText(*v.until) + " (" +
         common::SpanText(common::SecondsBetween(*v.until, now)) + " ago)" + kLogInAgain;
}

std::optional<std::string> EndingSoonLine(const common::Validity& v, const common::Moment& now) {
  const auto left = common::SecondsLeft(v, now);
  if (!left || *left >= kEndingSoonSeconds || common::StandingAt(v, now) != common::Standing::Valid)
    return std::nullopt;
  return "Warning: your certificate expires at " + common::LocalClockText(*v.until) + " (in " +
         common::SpanText(*left) + ")" + kLogInAgain;
}

}  // namespace vkt::agent
