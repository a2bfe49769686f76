#include "agent/openssh_config.h"

#include "base/host_port.h"
#include "common/console_text.h"
#include "common/log.h"
#include "common/paths.h"
#include "enrol/ca_exchange.h"
#include "enrol/cert_facts.h"
#include "enrol/config.h"
#include "enrol/openssh_config.h"
#include "platform/path.h"

namespace vkt::agent {
namespace {

// A failure with its own line, on standard error: standard output is the configuration.
Error Refused(const std::string& line) {
  return Told(common::ConsoleText(line, false), ConsoleStream::Err);
}

// A port to dial: ParsePort's, but not 0.
Result<uint16_t> PortNumber(std::string_view text) {
  const auto port = base::ParsePort(text);
  if (!port || *port == 0) return MakeError("invalid port " + std::string(text));
  return *port;
}

// The proxy as given (with --proxy-ssh-port) or as remembered (with its own port).
Result<std::pair<std::string, uint16_t>> ProxyAddress(const OpenSSHConfigOptions& options,
                                                      const common::StatePaths& paths) {
  std::string address = options.proxy + ":" + std::to_string(options.proxySshPort);
  if (options.proxy.empty()) {
    enrol::ConfigRead read = enrol::ReadClientConfigFile(paths);
    if (!read.problem.empty()) {
      return Refused("Error: " + paths.ConfigFilePath + " cannot be read: " + read.problem);
    }
    address = read.config.SSHProxyAddr;
    if (address.empty()) {
      return Refused(
          "Error: no SSH proxy to reach the hosts through: give one with --proxy, "
          "or log in to remember one");
    }
  }
  auto split = base::SplitHostPort(address);
  if (!split) return Refused("Error: invalid SSH proxy: " + split.error().message);
  auto port = PortNumber(split->second);
  if (!port || !enrol::PlainHostName(split->first)) {
    return Refused("Error: invalid SSH proxy address " + address);
  }
  return std::make_pair(split->first, *port);
}

Result<std::vector<std::string>> Patterns(const OpenSSHConfigOptions& options,
                                          const std::string& proxyHost) {
  if (!options.hosts) {
    auto pattern = enrol::DefaultHostPattern(proxyHost);
    if (!pattern) {
      return Refused("Error: " + pattern.error().message +
                     "; name them with --hosts PATTERN (for example --hosts "
                     "'*.example.com', or --hosts '*' for every host)");
    }
    return std::vector<std::string>{*pattern};
  }
  auto patterns = enrol::ParseHostPatterns(*options.hosts);
  if (!patterns) return Refused("Error: invalid --hosts: " + patterns.error().message);
  return patterns;
}

// The login name on the proxy: the user certificate's first principal, as a login with it would
// use. None for a certificate that names no principal.
Result<std::string> ProxyUser(const common::StatePaths& paths) {
  const std::string& path = paths.SSHUserCertFilePath;
  auto cert = enrol::ReadSSHCertificate(paths, path);
  if (!cert) {
    return Refused("Error: no usable user certificate at " + path +
                   "; log in first with: vkt login");
  }
  if ((*cert)->validPrincipals.empty()) return std::string();
  const std::string& user = (*cert)->validPrincipals.front();
  if (!enrol::PlainConfigWord(user)) {
    return Refused("Error: the certificate's principal " + user +
                   " cannot stand in an OpenSSH configuration");
  }
  return user;
}

// vkt's host CA keys, written to the state directory's known_hosts (`path` names it in the
// texts). The caller holds the state lock.
Status WriteKnownHosts(const std::string& path, const common::StatePaths& paths) {
  const std::string& caPath = paths.SSHHostCACertFilePath;
  auto text = paths.Read(caPath);
  const auto keys = enrol::HostCAKeys(text ? std::string_view(*text) : std::string_view());
  if (keys.empty()) {
    return Refused("Error: no host CA to trust in " + caPath + "; log in first with: vkt login");
  }
  common::FileOutput file{paths.File("known_hosts"), enrol::KnownHostsText(keys)};
  // Owner-only, as the other files that decide whom vkt trusts are.
  file.privateKey = true;
  if (auto stored = enrol::StoreFiles(paths, {file}); !stored) {
    return Wrap("could not write " + path + ": ", stored.error());
  }
  common::LogLine(common::Level::Info, "Wrote the host CA keys to " + path);
  return {};
}

}  // namespace

Status PrintOpenSSHConfig(const OpenSSHConfigOptions& options, const common::Context& ctx) {
  auto proxy = ProxyAddress(options, ctx.paths);
  if (!proxy) return proxy.error();
  auto patterns = Patterns(options, proxy->first);
  if (!patterns) return patterns.error();
  auto port = PortNumber(std::to_string(options.port));
  if (!port) return Refused("Error: invalid --port " + std::to_string(options.port));
  auto lock = common::LockStateDir(ctx.paths, ctx.reporter);
  if (!lock) {
    common::LogLine(common::Level::Debug, lock.error());
    return Wrap("the state directory could not be locked: ", lock.error());
  }
  auto user = ProxyUser(ctx.paths);
  if (!user) return user.error();
  // In the platform's form: Windows' own OpenSSH client reads "C:\Users\..." paths.
  const std::string& dir = ctx.paths.Dir;
  const std::string knownHosts = platform::JoinPath(dir, "known_hosts");
  if (auto written = WriteKnownHosts(knownHosts, ctx.paths); !written) return written;
  std::string block = enrol::OpenSSHConfigBlock(
      {proxy->first, proxy->second, *port, *patterns, *user, platform::JoinPath(dir, "ssh_user"),
       platform::JoinPath(dir, "ssh_user-cert.pub"), knownHosts});
  block.pop_back();  // the reporter ends the line
  ctx.reporter.Line(block);
  return {};
}

}  // namespace vkt::agent
