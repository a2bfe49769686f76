/*
 * Removes the user's credential files while holding the state directory's lock and reports each
 * one removed; failures collected on the way become one returned error at the end.
 */
#include "agent/logout.h"

#include "common/log.h"
#include "common/paths.h"
#include "enrol/user_credentials.h"

namespace vkt::agent {

using common::Level;

Status Logout(const common::Context& ctx) {
  auto lock = common::LockStateDir(ctx.paths, ctx.reporter);
  if (!lock) {
    common::LogLine(Level::Debug, lock.error());
    return Wrap("could not log out: the state directory could not be locked: ", lock.error());
  }
  const enrol::Removal removal = enrol::RemoveUserCredentials(ctx.paths);
  for (const std::string& path : removal.removed) {
    common::LogLine(Level::Info, "Removed " + path);
    ctx.reporter.Line("Removed " + path);
  }
  if (!removal.failures.empty()) {
    std::string reasons;
    for (const Error& e : removal.failures) {
      common::LogLine(Level::Error, e);
      reasons += (reasons.empty() ? "" : "; ") + e.message;
    }
    return MakeError("could not log out: " + reasons);
  }
  // Reached only without failures, so an empty list means there was nothing to remove, which still
  // ends as a success.
  if (removal.removed.empty()) {
    ctx.reporter.Line("Not logged in: no user credentials in " + ctx.paths.Dir + ".");
  }
  return {};
}

}  // namespace vkt::agent
