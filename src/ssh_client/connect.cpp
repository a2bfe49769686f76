#include "ssh_client/connect.h"

#include <memory>

#include "base/host_port.h"
#include "common/console_text.h"
#include "common/log.h"
#include "ssh/cert_checker.h"
#include "ssh/client.h"
#include "ssh_client/host_cert_checker.h"
#include "ssh_client/user_cert_signer.h"

namespace vkt::ssh_client {
namespace {

using common::Level;
using common::LogLine;

// One record for the proxy handshake and the target handshake alike: the same user, the same
// certificate, the same host CA.
Result<ssh::ClientConfig> ClientSettings(const SshTarget& target, common::Reporter& reporter) {
  auto signer = GetUserCertSigner(target.state, target.certPath, target.keyPath, reporter);
  if (!signer) return signer.error();
  ssh::ClientConfig config;
  config.user = target.user;
  config.signers = {std::move(*signer)};
  config.hostKeyCallback = GetHostCertChecker(target.state, target.hostCAPath).Callback();
  config.bannerCallback = [&reporter](const std::string& raw) {
    reporter.Banner(common::ConsoleText(raw, true));
  };
  return config;
}

// "host:port" into the direct-tcpip request's host and port (decimal, at most 65535).
Result<std::pair<std::string, uint16_t>> ForwardTarget(const std::string& targetAddr) {
  auto split = base::SplitHostPort(targetAddr);
  if (!split) return split.error();
  auto port = base::ParsePort(split->second);
  if (!port) return MakeError("address " + targetAddr + ": invalid port");
  return std::make_pair(split->first, *port);
}

}  // namespace

Result<int> RunSSHClient(const SshTarget& target, const SessionPlan& plan,
                         common::Reporter& reporter) {
  Result<int> done = target.proxyAddr.empty() ? ConnectToHost(target, plan, reporter)
                                              : ConnectToBastionHost(target, plan, reporter);
  // A credential failure ends the run where it is logged, as the fatal entry; an abort (an
  // interrupt, a terminal that could not be prepared) ends it before the session completes.
  const bool ended = !done && (done.error().kind == ErrorKind::Credentials ||
                               done.error().kind == ErrorKind::Abort);
  if (!ended) {
    LogLine(Level::Info, "SSH Session Completed.");
  }
  return done;
}

// Clean-ups are the destructors of the locals, last declared first: what runs on the target,
// connection.
Result<int> ConnectToHost(const SshTarget& target, const SessionPlan& plan,
                          common::Reporter& reporter) {
  const std::string& targetAddr = target.targetAddr;
  auto config = ClientSettings(target, reporter);
  if (!config) return config.error();

  auto client = ssh::Client::Dial(targetAddr, *config);
  if (!client) {
    if (client.error().kind != ErrorKind::Failure) return client.error();
    return ToldWith("Error: Failed connecting to: ", targetAddr);
  }
  return RunOnTarget(Route{**client, targetAddr, (*client)->LinkBreaker()}, plan);
}

// Clean-ups, last declared first: what runs on the target, target connection with the forwarded
// channel it runs over, proxy connection.
Result<int> ConnectToBastionHost(const SshTarget& target, const SessionPlan& plan,
                                 common::Reporter& reporter) {
  const std::string& proxyAddr = target.proxyAddr;
  const std::string& targetAddr = target.targetAddr;
  auto config = ClientSettings(target, reporter);
  if (!config) return config.error();

  auto proxy = ssh::Client::Dial(proxyAddr, *config);
  if (!proxy) {
    if (proxy.error().kind != ErrorKind::Failure) return proxy.error();
    LogLine(Level::Error, "ssh connection to server failed: ", proxyAddr, proxy.error());
    return Wrap("could not connect to the SSH proxy " + proxyAddr + ": ", proxy.error());
  }
  auto forwardTo = ForwardTarget(targetAddr);
  if (!forwardTo) return StepFailed("could not reach " + targetAddr, forwardTo.error());
  auto forwarded = (*proxy)->OpenDirectTcpip(forwardTo->first, forwardTo->second);
  if (!forwarded) {
    return StepFailed("the SSH proxy " + proxyAddr + " could not forward to " + targetAddr,
                      forwarded.error());
  }
  // The handshake runs end to end with the target through the channel; the target's name is the
  // address the host certificate is checked against. The client owns the channel from here.
  auto client = ssh::Client::NewClientConn(std::move(*forwarded), targetAddr, *config);
  if (!client) {
    return StepFailed("could not connect to " + targetAddr + " through the SSH proxy " + proxyAddr,
                      client.error());
  }
  // The proxy's link is the one the target's connection runs over too.
  return RunOnTarget(Route{**client, targetAddr, (*proxy)->LinkBreaker(), proxy->get(), &proxyAddr},
                     plan);
}

}  // namespace vkt::ssh_client
