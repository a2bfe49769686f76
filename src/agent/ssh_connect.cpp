#include "agent/ssh_connect.h"

#include <iostream>

#include "common/paths.h"
#include "common/process_end.h"
#include "enrol/config.h"
#include "ssh_client/connect.h"

namespace vkt::agent {

void SSHConnect(const std::string& user, const std::string& host, int64_t port,
                const std::string& proxy, int64_t proxySshPort, const std::string& userCert,
                const std::string& userKey, const std::string& hostCACert) {
  if (host.empty()) {
    std::cout << "Error: Specify a hostname using the --host option" << std::endl;
    Exit();
  }
  if (user.empty()) {
    std::cout << "Error: Specify the user ID using the --user option" << std::endl;
    Exit();
  }
  // An explicit proxy wins and the configuration file is not read; the remembered address carries
  // its own port. No proxy at all means a direct connection.
  const std::string proxyAddr = proxy.empty() ? enrol::ReadClientConfig().SSHProxyAddr
                                              : proxy + ":" + std::to_string(proxySshPort);
  const std::string targetAddr = host + ":" + std::to_string(port);
  ssh_client::RunSSHClient(user, proxyAddr, targetAddr, common::StateFilePath(userCert),
                           common::StateFilePath(userKey), common::StateFilePath(hostCACert));
}

}  // namespace vkt::agent
