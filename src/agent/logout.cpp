#include "agent/logout.h"

#include "common/log.h"
#include "common/paths.h"
#include "enrol/user_credentials.h"

namespace vkt::agent {

using common::Level;

Status Logout(common::Reporter& reporter) {
  common::FillPathTable();
  auto lock = common::LockStateDir(reporter);
  if (!lock) {
    common::LogLine(Level::Debug, lock.error());
    return Wrap("could not log out: the state directory could not be locked: ", lock.error());
  }
  const enrol::Removal removal = enrol::RemoveUserCredentials(common::Paths());
  for (const std::string& path : removal.removed) {
    common::LogLine(Level::Info, "Removed " + path);
    reporter.Line("Removed " + path);
  }
  if (!removal.failures.empty()) {
    std::string reasons;
    for (const Error& e : removal.failures) {
      common::LogLine(Level::Error, e);
      reasons += (reasons.empty() ? "" : "; ") + e.message;
    }
    return MakeError("could not log out: " + reasons);
  }
  if (removal.removed.empty()) {
    reporter.Line("Not logged in: no user credentials in " + common::StateDirPath() + ".");
  }
  return {};
}

}  // namespace vkt::agent
