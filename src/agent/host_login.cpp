#include "agent/host_login.h"

#include "common/log.h"
#include "enrol/downloads.h"
#include "enrol/host_id.h"

namespace vkt::agent {

Status HostLogin(const LoginOptions& options, const common::Context& ctx) {
  const std::string& authServer = options.authServer;
  if (authServer.empty()) {
    return Told("Error:  Specify a auth server to connect using the --auth-server flag");
  }
  // Held from the renewal check to the last file, so a second enrolment waits and then finds the
  // first one's certificates. Without it (another run kept it too long, or not even the lock file
  // can be made) nothing could be stored safely, so nothing is asked for.
  auto lock = common::LockStateDir(ctx.paths, ctx.reporter);
  if (!lock) {
    common::LogLine(common::Level::Debug, lock.error());
    return Wrap("could not enrol " + options.host + ": the state directory could not be locked: ",
                lock.error());
  }
  auto check = enrol::CheckHostCertificateRenewalDue(ctx.paths);
  if (!check.hostId.empty() && !check.due) {
    common::LogLine(common::Level::Info,
                    "Certificate renewal not due yet.  Skip downloading Host certificates.");
    return {};
  }
  auto hostId = enrol::DownloadHostCerts(authServer, options.token.value, options.host,
                                         check.hostId, options.rsaCert, ctx);
  if (!hostId && hostId.error().kind == ErrorKind::Failure) {
    return Wrap("could not download the server certificates from " + authServer + ": ",
                hostId.error());
  }
  if (!hostId) return hostId.error();
  return {};
}

}  // namespace vkt::agent
