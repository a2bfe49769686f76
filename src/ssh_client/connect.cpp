#include "ssh_client/connect.h"

#include <memory>

#include "base/host_port.h"
#include "common/console_text.h"
#include "common/log.h"
#include "ssh/cert_checker.h"
#include "ssh/client.h"
#include "ssh_client/host_cert_checker.h"
#include "ssh_client/session.h"
#include "ssh_client/user_cert_signer.h"

namespace vkt::ssh_client {
namespace {

using common::Level;
using common::LogLine;

// One record for the proxy handshake and the target handshake alike: the same user, the same
// certificate, the same host CA.
Result<ssh::ClientConfig> clientSettings(const SshTarget& target, common::Reporter& reporter) {
  auto signer = getUserCertSigner(target.certPath, target.keyPath, reporter);
  if (!signer) return signer.error();
  ssh::ClientConfig config;
  config.user = target.user;
  config.signers = {std::move(*signer)};
  config.hostKeyCallback = getHostCertChecker(target.hostCAPath).Callback();
  config.bannerCallback = [&reporter](const std::string& raw) {
    reporter.Banner(common::ConsoleText(raw, true));
  };
  return config;
}

// A failure with a console line of its own: a text and a value joined by one blank. The value
// may carry a server's words (a refusal reason, a disconnect message).
Error told(const std::string& text, const std::string& value) {
  return Told(text + ' ' + common::ConsoleText(value, false));
}

// A failure of a step: logged at error level, and the reason with what failed for the user. One
// that ended the run's credentials has been logged where it was found.
Error failed(const std::string& what, const Error& e) {
  if (e.kind != ErrorKind::Failure) return e;
  LogLine(Level::Error, e);
  return Wrap(what + ": ", e);
}

// "host:port" into the direct-tcpip request's host and port (decimal, at most 65535).
Result<std::pair<std::string, uint16_t>> forwardTarget(const std::string& targetAddr) {
  auto split = base::SplitHostPort(targetAddr);
  if (!split) return split.error();
  auto port = base::ParsePort(split->second);
  if (!port) return MakeError("address " + targetAddr + ": invalid port");
  return std::make_pair(split->first, *port);
}

// The connection to the SSH proxy, for the reason a session through it ends with.
struct ProxyHop {
  const ssh::Client& client;
  const std::string& address;
};

// How the remote shell ended is its own business: the run ends with status 0 regardless. A
// connection that broke off first (a protocol error, a failed re-key, a lost link) fails the run
// and leaves its reason in the log. Through the proxy, a proxy connection that ended is the cause
// (a failed re-key there): the target's connection saw only the end of its stream.
Status waitForShell(ssh::Session& session, const std::string& targetAddr,
                    const ProxyHop* proxy = nullptr) {
  auto end = session.Wait();
  if (end) return {};
  if (proxy) {
    Error cause = proxy->client.LostReason();
    if (!cause.message.empty())
      return failed("the connection to the SSH proxy " + proxy->address + " broke off", cause);
  }
  return failed("the connection to " + targetAddr + " broke off", end.error());
}

}  // namespace

Status RunSSHClient(const SshTarget& target, common::Reporter& reporter) {
  Status done = target.proxyAddr.empty() ? connectToHost(target, reporter)
                                         : connectToBastionHost(target, reporter);
  // A credential failure ends the run where it is logged, as the fatal entry; an abort (an
  // interrupt, a terminal that could not be prepared) ends it before the session completes.
  const bool ended = !done && (done.error().kind == ErrorKind::Credentials ||
                               done.error().kind == ErrorKind::Abort);
  if (!ended) {
    LogLine(Level::Info, "SSH Session Completed.");
  }
  return done;
}

// Clean-ups are the destructors of the locals, last declared first: terminal, session,
// connection.
Status connectToHost(const SshTarget& target, common::Reporter& reporter) {
  const std::string& targetAddr = target.targetAddr;
  auto config = clientSettings(target, reporter);
  if (!config) return config.error();

  auto client = ssh::Client::Dial(targetAddr, *config);
  if (!client) {
    if (client.error().kind != ErrorKind::Failure) return client.error();
    return told("Error: Failed connecting to: ", targetAddr);
  }
  auto session = (*client)->NewSession();
  if (!session) {
    if (session.error().kind != ErrorKind::Failure) return session.error();
    return told("Error: Failed creating new SSH session: ", session.error().message);
  }
  InteractiveTerminal terminal(**session, (*client)->LinkBreaker());
  if (Status prepared = terminal.prepare(); !prepared) return prepared;
  if (auto shell = terminal.startShell(); !shell) {
    if (shell.error().kind != ErrorKind::Failure) return shell.error();
    return told("Error: Failed to start a remote shell: ", shell.error().message);
  }
  return waitForShell(**session, targetAddr);
}

// Clean-ups, last declared first: terminal, session, target connection with the forwarded
// channel it runs over, proxy connection.
Status connectToBastionHost(const SshTarget& target, common::Reporter& reporter) {
  const std::string& proxyAddr = target.proxyAddr;
  const std::string& targetAddr = target.targetAddr;
  auto config = clientSettings(target, reporter);
  if (!config) return config.error();

  auto proxy = ssh::Client::Dial(proxyAddr, *config);
  if (!proxy) {
    if (proxy.error().kind != ErrorKind::Failure) return proxy.error();
    LogLine(Level::Error, "ssh connection to server failed: ", proxyAddr, proxy.error());
    return Wrap("could not connect to the SSH proxy " + proxyAddr + ": ", proxy.error());
  }
  auto forwardTo = forwardTarget(targetAddr);
  if (!forwardTo) return failed("could not reach " + targetAddr, forwardTo.error());
  auto forwarded = (*proxy)->OpenDirectTcpip(forwardTo->first, forwardTo->second);
  if (!forwarded) {
    return failed("the SSH proxy " + proxyAddr + " could not forward to " + targetAddr,
                  forwarded.error());
  }
  // The handshake runs end to end with the target through the channel; the target's name is the
  // address the host certificate is checked against. The client owns the channel from here.
  auto client = ssh::Client::NewClientConn(std::move(*forwarded), targetAddr, *config);
  if (!client) {
    return failed("could not connect to " + targetAddr + " through the SSH proxy " + proxyAddr,
                  client.error());
  }
  auto session = (*client)->NewSession();
  if (!session) {
    return failed("could not open a session on " + targetAddr, session.error());
  }
  // The proxy's link is the one the target's connection runs over too.
  InteractiveTerminal terminal(**session, (*proxy)->LinkBreaker());
  if (Status prepared = terminal.prepare(); !prepared) return prepared;
  if (auto shell = terminal.startShell(); !shell) {
    // Nothing of this reaches the log: the reason goes to the user alone.
    if (shell.error().kind != ErrorKind::Failure) return shell.error();
    return Wrap("could not start a remote shell on " + targetAddr + ": ", shell.error());
  }
  const ProxyHop hop{**proxy, proxyAddr};
  return waitForShell(**session, targetAddr, &hop);
}

}  // namespace vkt::ssh_client
