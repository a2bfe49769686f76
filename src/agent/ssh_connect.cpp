#include "agent/ssh_connect.h"

#include "enrol/config.h"
#include "ssh_client/connect.h"

namespace vkt::agent {

Status SSHConnect(const SshOptions& options, const common::Context& ctx) {
  if (options.host.empty()) return Told("Error: Specify a hostname using the --host option");
  if (options.user.empty()) return Told("Error: Specify the user ID using the --user option");
  // An explicit proxy wins and the configuration file is not read; the remembered address carries
  // its own port. No proxy at all means a direct connection.
  ssh_client::SshTarget target;
  target.user = options.user;
  target.proxyAddr = options.proxy.empty()
                         ? enrol::ReadClientConfig(ctx).SSHProxyAddr
                         : options.proxy + ":" + std::to_string(options.proxySshPort);
  target.targetAddr = options.host + ":" + std::to_string(options.port);
  target.certPath = ctx.paths.File(options.userCert);
  target.keyPath = ctx.paths.File(options.userKey);
  target.hostCAPath = ctx.paths.File(options.hostCACert);
  return ssh_client::RunSSHClient(target, ctx.reporter);
}

}  // namespace vkt::agent
