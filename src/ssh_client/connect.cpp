#include "ssh_client/connect.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>

#include "common/log.h"
#include "common/quote.h"
#include "ssh/cert_checker.h"
#include "ssh/client.h"
#include "ssh_client/host_cert_checker.h"
#include "ssh_client/user_cert_signer.h"
#include "ssh_client/session.h"

namespace vkt::ssh_client {
namespace {

using common::Level;
using common::LogLine;

// One record for the proxy handshake and the target handshake alike: the same user, the same
// certificate, the same host CA.
ssh::ClientConfig clientSettings(const std::string& user, const std::string& certPath,
                                 const std::string& keyPath, const std::string& hostCAPath,
                                 std::shared_ptr<HandOver> handOver) {
  ssh::ClientConfig config;
  config.user = user;
  config.signers = {getUserCertSigner(certPath, keyPath)};
  config.hostKeyCallback = getHostCertChecker(hostCAPath, std::move(handOver)).Callback();
  config.bannerCallback = [](const std::string& raw) {
    const std::string banner = common::TerminalSafe(raw, true);
    std::fwrite(banner.data(), 1, banner.size(), stderr);
    std::fflush(stderr);
  };
  return config;
}

// A console line made of a text and a value, joined by one blank. The value may carry a server's
// words (a refusal reason, a disconnect message).
void printLine(const std::string& text, const std::string& value) {
  std::cout << text << ' ' << common::TerminalSafe(value, false) << std::endl;
}

// "host:port" into the direct-tcpip request's host and port (decimal, at most 65535).
Result<std::pair<std::string, uint16_t>> forwardTarget(const std::string& targetAddr) {
  auto split = ssh::SplitHostPort(targetAddr);
  if (!split) return split.error();
  const std::string& port = split->second;
  uint16_t value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || end != port.data() + port.size()) {
    return MakeError("address " + targetAddr + ": invalid port");
  }
  return std::make_pair(split->first, value);
}

// How the remote shell ended is its own business: the run ends with status 0 regardless. A
// connection that broke off first (a protocol error, a failed re-key, a lost link) leaves its
// reason in the log.
void waitForShell(ssh::Session& session, HandOver& handOver) {
  auto end = session.Wait();
  handOver.EndRunIfKept();
  if (!end) LogLine(Level::Error, end.error());
}

}  // namespace

void RunSSHClient(const std::string& user, const std::string& proxyAddr,
                  const std::string& targetAddr, const std::string& certPath,
                  const std::string& keyPath, const std::string& hostCAPath) {
  if (!proxyAddr.empty()) {
    connectToBastionHost(user, proxyAddr, targetAddr, certPath, keyPath, hostCAPath);
  } else {
    connectToHost(user, targetAddr, certPath, keyPath, hostCAPath);
  }
  LogLine(Level::Info, "SSH Session Completed.");
}

// Clean-ups are the destructors of the locals, last declared first: terminal, session,
// connection.
void connectToHost(const std::string& user, const std::string& targetAddr,
                   const std::string& certPath, const std::string& keyPath,
                   const std::string& hostCAPath) {
  // A key exchange refused for an unusable host CA file ends the run before anything else is
  // reported; every failure below may come from one.
  auto handOver = std::make_shared<HandOver>();
  const ssh::ClientConfig config = clientSettings(user, certPath, keyPath, hostCAPath, handOver);

  auto client = ssh::Client::Dial(targetAddr, config);
  if (!client) {
    handOver->EndRunIfKept();
    printLine("Error: Failed connecting to: ", targetAddr);
    return;
  }
  auto session = (*client)->NewSession();
  if (!session) {
    handOver->EndRunIfKept();
    printLine("Error: Failed creating new SSH session: ", session.error().message);
    return;
  }
  auto terminal = prepareInteractiveSession(**session, [&c = **client] { c.BreakLink(); });
  if (auto shell = terminal.startShell(); !shell) {
    handOver->EndRunIfKept();
    printLine("Error: Failed to start a remote shell: ", shell.error().message);
    return;
  }
  waitForShell(**session, *handOver);
}

// Clean-ups, last declared first: terminal, session, target connection with the forwarded
// channel it runs over, proxy connection.
void connectToBastionHost(const std::string& user, const std::string& proxyAddr,
                          const std::string& targetAddr, const std::string& certPath,
                          const std::string& keyPath, const std::string& hostCAPath) {
  auto handOver = std::make_shared<HandOver>();
  const ssh::ClientConfig config = clientSettings(user, certPath, keyPath, hostCAPath, handOver);

  auto proxy = ssh::Client::Dial(proxyAddr, config);
  if (!proxy) {
    handOver->EndRunIfKept();
    LogLine(Level::Error, "ssh connection to server failed: ", proxyAddr, proxy.error());
    return;
  }
  auto target = forwardTarget(targetAddr);
  if (!target) {
    LogLine(Level::Error, target.error());
    return;
  }
  auto forwarded = (*proxy)->OpenDirectTcpip(target->first, target->second);
  if (!forwarded) {
    handOver->EndRunIfKept();
    LogLine(Level::Error, forwarded.error());
    return;
  }
  // The handshake runs end to end with the target through the channel; the target's name is the
  // address the host certificate is checked against. The client owns the channel from here.
  auto client = ssh::Client::NewClientConn(std::move(*forwarded), targetAddr, config);
  if (!client) {
    handOver->EndRunIfKept();
    LogLine(Level::Error, client.error());
    return;
  }
  auto session = (*client)->NewSession();
  if (!session) {
    handOver->EndRunIfKept();
    LogLine(Level::Error, session.error());
    return;
  }
  // The proxy's link is the one the target's connection runs over too.
  auto terminal = prepareInteractiveSession(**session, [&p = **proxy] { p.BreakLink(); });
  if (!terminal.startShell()) {
    handOver->EndRunIfKept();
    return;
  }
  waitForShell(**session, *handOver);
}

}  // namespace vkt::ssh_client
