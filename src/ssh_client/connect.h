#pragma once
// Connecting to the target host, directly or through the SSH proxy as a jump host, and running
// the interactive shell there. Failures are returned: kind Credentials for unusable credential
// files (their fatal log entry written), kind Exit where the failure has its own console line,
// kind Failure otherwise. A terminal that cannot be prepared, or an interrupt before the shell
// runs, aborts the run (ProcessEnd, status 2) through the clean-ups.

#include <string>

#include "base/result.h"
#include "common/reporter.h"

namespace vkt::ssh_client {

// Connects through the proxy when `proxyAddr` is not empty, otherwise directly; then logs the
// completion line, whatever the outcome but a credential failure.
Status RunSSHClient(const std::string& user, const std::string& proxyAddr,
                    const std::string& targetAddr, const std::string& certPath,
                    const std::string& keyPath, const std::string& hostCAPath,
                    common::Reporter& reporter);

Status connectToHost(const std::string& user, const std::string& targetAddr,
                     const std::string& certPath, const std::string& keyPath,
                     const std::string& hostCAPath, common::Reporter& reporter);

Status connectToBastionHost(const std::string& user, const std::string& proxyAddr,
                            const std::string& targetAddr, const std::string& certPath,
                            const std::string& keyPath, const std::string& hostCAPath,
                            common::Reporter& reporter);

}  // namespace vkt::ssh_client
