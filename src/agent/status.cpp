#include "agent/status.h"

#include "agent/cert_expiry.h"
#include "agent/status_view.h"
#include "common/console_text.h"
#include "common/log.h"
#include "common/paths.h"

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
  return OutsideValidityLine(cert.facts.validity, now);
}

Status ShowStatus(const StatusOptions& options, common::Reporter& reporter) {
  common::FillPathTable();
  // As a reader: a login or logout that replaces the files is waited for, other readers are not.
  auto lock = common::LockStateDir(reporter, platform::LockMode::Shared);
  if (!lock) {
    common::LogLine(common::Level::Debug, lock.error());
    return Wrap("the state directory could not be locked: ", lock.error());
  }
  const enrol::StateFacts facts = enrol::ReadStateFacts(common::Paths());
  const common::Moment now = common::Moment::Now();
  const std::string dir = common::StateDirPath();
  if (options.json) {
    reporter.Line(StatusJson(dir, facts, now));
  } else {
    for (const std::string& line : StatusLines(dir, facts, now)) reporter.Line(line);
  }
  if (auto why = NotLoggedInLine(facts, now)) {
    reporter.Notice(*why);
    return MakeError(*why, ErrorKind::Exit);
  }
  return {};
}

}  // namespace vkt::agent
