#pragma once
// Connecting to the target host, directly or through the SSH proxy as a jump host, and running
// there what the session plan asks for (remote.h). Failures are returned: kind Credentials for
// unusable credential files (their fatal log entry written), kind Exit where the failure has its
// own console line, kind Abort for a terminal that cannot be prepared or an interrupt before the
// shell or command runs (after the clean-ups), kind Failure otherwise.

#include <string>

#include "base/result.h"
#include "common/paths.h"
#include "common/reporter.h"
#include "ssh_client/remote.h"

namespace vkt::ssh_client {

// Where to connect, as whom, and with which credential files.
struct SshTarget {
  std::string user;
  std::string proxyAddr;     // "host:port" of the SSH proxy; empty for a direct connection
  std::string targetAddr;    // "host:port"
  std::string certPath;      // the user's certificate
  std::string keyPath;       // its private key
  std::string hostCAPath;    // the host CA that target and proxy must be certified by
  common::StatePaths state;  // the state directory that the three files are reached through
};

// Connects through the proxy when there is one, otherwise directly, and runs the plan (the exit
// status as RunOnTarget gives it); then logs the completion line, whatever the outcome but a
// credential failure or an abort.
Result<int> RunSSHClient(const SshTarget& target, const SessionPlan& plan,
                         common::Reporter& reporter);

Result<int> ConnectToHost(const SshTarget& target, const SessionPlan& plan,
                          common::Reporter& reporter);

Result<int> ConnectToBastionHost(const SshTarget& target, const SessionPlan& plan,
                                 common::Reporter& reporter);

}  // namespace vkt::ssh_client
