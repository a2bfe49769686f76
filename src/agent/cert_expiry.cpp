/*
 * Turns a certificate's validity and the current moment into lines for the user, and decides
 * whether a connection may go ahead. CheckDatesBeforeConnecting takes the time once and hands the
 * same moment to both line builders, so refusal and warning judge the same instant. Refusal is
 * tried first and ends the check.
 */
#include "agent/cert_expiry.h"

#include "common/log.h"
#include "enrol/cert_facts.h"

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
  // Only Expired leaves the switch this way, so v.until is dereferenced without a test: an expired
  // certificate must have an end.
  return "Error: your certificate expired at " + common::LocalClockText(*v.until) + " (" +
         common::SpanText(common::SecondsBetween(*v.until, now)) + " ago)" + kLogInAgain;
}

std::optional<std::string> EndingSoonLine(const common::Validity& v, const common::Moment& now) {
  const auto left = common::SecondsLeft(v, now);
  // Exactly 300 seconds left gives no line, 299 does. The standing is tested too, as a certificate
  // not yet valid can also be near its end.
  if (!left || *left >= kEndingSoonSeconds || common::StandingAt(v, now) != common::Standing::Valid)
    return std::nullopt;
  return "Warning: your certificate expires at " + common::LocalClockText(*v.until) + " (in " +
         common::SpanText(*left) + ")" + kLogInAgain;
}

Status CheckDatesBeforeConnecting(const common::StatePaths& paths, const std::string& certPath,
                                  common::Reporter& reporter) {
  auto cert = enrol::ReadSSHCertificate(paths, certPath);
  if (!cert) return {};
  const common::Validity validity = enrol::SSHCertValidity(**cert);
  const common::Moment now = common::Moment::Now();
  if (auto refusal = OutsideValidityLine(validity, now)) {
    // Logs the text after the first space, which drops the leading "Error:" that the log level
    // already conveys.
    common::LogLine(common::Level::Error, refusal->substr(refusal->find(' ') + 1));
    return Told(*refusal, ConsoleStream::Err);
  }
  if (auto warning = EndingSoonLine(validity, now)) reporter.Notice(*warning);
  return {};
}

}  // namespace vkt::agent
