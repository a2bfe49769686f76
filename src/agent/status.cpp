/*
 * Reports what the state directory holds and whether the user certificate is usable. ShowStatus
 * reads the facts and then the clock once, under a shared lock, and hands the same pair to the
 * output and to NotLoggedInLine, so the report and the verdict describe the same moment.
 */
#include "agent/status.h"

#include "agent/cert_expiry.h"
#include "agent/status_view.h"
#include "common/console_text.h"
#include "common/log.h"

namespace vkt::agent {

std::optional<std::string> NotLoggedInLine(const enrol::StateFacts& facts,
                                           const common::Moment& now) {
  using State = decltype(facts.userCert)::State;
  const auto& cert = facts.userCert;
  switch (cert.state) {
    case State::Missing:
      return "Error: not logged in: no user certificate at " + cert.path +
             "; log in with: vkt login";
    case State::Unusable:
      return "Error: your certificate cannot be used: " + common::ConsoleText(cert.problem, false) +
             "; log in again with: vkt login";
    case State::Read: break;
  }
  // Only a certificate that was read has dates to judge; the other states have returned above.
  return OutsideValidityLine(cert.facts.validity, now);
}

Status ShowStatus(const StatusOptions& options, const common::Context& ctx) {
  // As a reader: a login or logout that replaces the files is waited for, other readers are not.
  auto lock = common::LockStateDir(ctx.paths, ctx.reporter, platform::LockMode::Shared);
  if (!lock) {
    common::LogLine(common::Level::Debug, lock.error());
    return Wrap("the state directory could not be locked: ", lock.error());
  }
  const enrol::StateFacts facts = enrol::ReadStateFacts(ctx.paths);
  const common::Moment now = common::Moment::Now();
  if (options.json) {
    ctx.reporter.Line(StatusJson(ctx.paths.Dir, facts, now));
  } else {
    for (const std::string& line : StatusLines(ctx.paths.Dir, facts, now)) ctx.reporter.Line(line);
  }
  // Comes after the report, so a failing run still prints all of it: the JSON says logged_in
  // false, then this line follows.
  if (auto why = NotLoggedInLine(facts, now)) return Told(*why, ConsoleStream::Err);
  return {};
}

}  // namespace vkt::agent
