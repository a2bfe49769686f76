#include "agent/ssh_connect.h"

#include "common/paths.h"
#include "enrol/config.h"
#include "ssh_client/connect.h"

namespace vkt::agent {

Status SSHConnect(const std::string& user, const std::string& host, int64_t port,
                  const std::string& proxy, int64_t proxySshPort, const std::string& userCert,
                  const std::string& userKey, const std::string& hostCACert,
                  common::Reporter& reporter) {
  if (host.empty()) {
    reporter.Line("Error: Specify a hostname using the --host option");
    return MakeError("no host", ErrorKind::Exit);
  }
  if (user.empty()) {
    reporter.Line("Error: Specify the user ID using the --user option");
    return MakeError("no user", ErrorKind::Exit);
  }
  // An explicit proxy wins and the configuration file is not read; the remembered address carries
  // its own port. No proxy at all means a direct connection.
  const std::string proxyAddr = proxy.empty() ? enrol::ReadClientConfig(reporter).SSHProxyAddr
                                              : proxy + ":" + std::to_string(proxySshPort);
  const std::string targetAddr = host + ":" + std::to_string(port);
  return ssh_client::RunSSHClient(user, proxyAddr, targetAddr, common::StateFilePath(userCert),
                                  common::StateFilePath(userKey), common::StateFilePath(hostCACert),
                                  reporter);
}

}  // namespace vkt::agent
