#include "agent/host_login.h"

#include <cstdio>

#include "common/log.h"
#include "common/paths.h"
#include "enrol/downloads.h"
#include "enrol/host_id.h"

namespace vkt::agent {

void HostLogin(const std::string& authServer, const std::string& token, const std::string& host,
               bool rsaCert) {
  if (authServer.empty()) {
    std::fputs("Error:  Specify a auth server to connect using the --auth-server flag\n", stdout);
    return;
  }
  common::CreateStateDir();
  common::FillPathTable();
  // Held from the renewal check to the last file, so a second enrolment waits and then finds the
  // first one's certificates. Without it (another run kept it too long, or not even the lock file
  // can be made) nothing could be stored safely, so nothing is asked for.
  auto lock = common::LockStateDir();
  if (!lock) {
    common::LogLine(common::Level::Debug, lock.error());
    return;
  }
  auto check = enrol::CheckHostCertificateRenewalDue(common::Paths().HostIdFilePath);
  if (check.hostId.empty() || check.due) {
    enrol::DownloadHostCerts(authServer, token, host, check.hostId, rsaCert);
    return;
  }
  common::LogLine(common::Level::Info,
                  "Certificate renewal not due yet.  Skip downloading Host certificates.");
}

}  // namespace vkt::agent
