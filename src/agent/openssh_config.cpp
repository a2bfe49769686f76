#include "agent/openssh_config.h"

#include <charconv>

#include "base/host_port.h"
#include "common/console_text.h"
#include "common/log.h"
#include "common/paths.h"
#include "enrol/ca_exchange.h"
#include "enrol/cert_facts.h"
#include "enrol/config.h"
#include "enrol/openssh_config.h"
#include "platform/file.h"
#include "platform/path.h"

namespace vkt::agent {
namespace {

// A failure with its own line, on standard error: standard output is the configuration.
Error Refused(common::Reporter& reporter, const std::string& line) {
  const std::string safe = common::ConsoleText(line, false);
  reporter.Notice(safe);
  return MakeError(safe, ErrorKind::Exit);
}

Result<uint16_t> PortNumber(std::string_view text) {
  uint32_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return MakeError("invalid port " + std::string(text));
  }
  return static_cast<uint16_t>(value);
}

// The proxy as given (with --proxy-ssh-port) or as remembered (with its own port).
Result<std::pair<std::string, uint16_t>> ProxyAddress(const OpenSSHConfigOptions& options,
                                                      common::Reporter& reporter) {
  std::string address = options.proxy + ":" + std::to_string(options.proxySshPort);
  if (options.proxy.empty()) {
    enrol::ConfigRead read = enrol::ReadClientConfigFile(common::Paths().ConfigFilePath);
    if (!read.problem.empty()) {
      return Refused(reporter, "Error: " + common::Paths().ConfigFilePath +
                                   " cannot be read: " + read.problem);
    }
    address = read.config.SSHProxyAddr;
    if (address.empty()) {
      return Refused(reporter,
                     "Error: no SSH proxy to reach the hosts through: give one with --proxy, "
                     "or log in to remember one");
    }
  }
  auto split = base::SplitHostPort(address);
  if (!split) return Refused(reporter, "Error: invalid SSH proxy: " + split.error().message);
  auto port = PortNumber(split->second);
  if (!port || !enrol::PlainHostName(split->first)) {
    return Refused(reporter, "Error: invalid SSH proxy address " + address);
  }
  return std::make_pair(split->first, *port);
}

Result<std::vector<std::string>> Patterns(const OpenSSHConfigOptions& options,
                                          const std::string& proxyHost,
                                          common::Reporter& reporter) {
  if (!options.hosts) {
    auto pattern = enrol::DefaultHostPattern(proxyHost);
    if (!pattern) {
      return Refused(reporter, "Error: " + pattern.error().message +
                                   "; name them with --hosts PATTERN (for example --hosts "
                                   "'*.example.com', or --hosts '*' for every host)");
    }
    return std::vector<std::string>{*pattern};
  }
  auto patterns = enrol::ParseHostPatterns(*options.hosts);
  if (!patterns) return Refused(reporter, "Error: invalid --hosts: " + patterns.error().message);
  return patterns;
}

// The login name on the proxy: the user certificate's first principal, as a login with it would
// use. None for a certificate that names no principal.
Result<std::string> ProxyUser(common::Reporter& reporter) {
  const std::string& path = common::Paths().SSHUserCertFilePath;
  auto cert = enrol::ReadSSHCertificate(path);
  if (!cert) {
    return Refused(reporter, "Error: no usable user certificate at " + path +
                                 "; log in first with: vkt login");
  }
  if ((*cert)->validPrincipals.empty()) return std::string();
  const std::string& user = (*cert)->validPrincipals.front();
  if (!enrol::PlainConfigWord(user)) {
    return Refused(reporter, "Error: the certificate's principal " + user +
                                 " cannot stand in an OpenSSH configuration");
  }
  return user;
}

// vkt's host CA keys, written to known_hosts. The caller holds the state lock.
Status WriteKnownHosts(const std::string& path, common::Reporter& reporter) {
  const std::string& caPath = common::Paths().SSHHostCACertFilePath;
  auto text = platform::ReadFile(caPath);
  const auto keys = text ? enrol::HostCAKeys(*text) : decltype(enrol::HostCAKeys("")){};
  if (keys.empty()) {
    return Refused(reporter,
                   "Error: no host CA to trust in " + caPath + "; log in first with: vkt login");
  }
  common::FileOutput file{path, enrol::KnownHostsText(keys)};
  // Owner-only, as the other files that decide whom vkt trusts are.
  file.privateKey = true;
  if (auto stored = enrol::StoreFiles({file}); !stored) {
    return Wrap("could not write " + path + ": ", stored.error());
  }
  common::LogLine(common::Level::Info, "Wrote the host CA keys to " + path);
  return {};
}

}  // namespace

Status PrintOpenSSHConfig(const OpenSSHConfigOptions& options, common::Reporter& reporter) {
  common::FillPathTable();
  auto proxy = ProxyAddress(options, reporter);
  if (!proxy) return proxy.error();
  auto patterns = Patterns(options, proxy->first, reporter);
  if (!patterns) return patterns.error();
  auto port = PortNumber(std::to_string(options.port));
  if (!port) return Refused(reporter, "Error: invalid --port " + std::to_string(options.port));
  auto lock = common::LockStateDir(reporter);
  if (!lock) {
    common::LogLine(common::Level::Debug, lock.error());
    return Wrap("the state directory could not be locked: ", lock.error());
  }
  auto user = ProxyUser(reporter);
  if (!user) return user.error();
  // In the platform's form: Windows' own OpenSSH client reads "C:\Users\..." paths.
  const std::string dir = common::StateDirPath();
  const std::string knownHosts = platform::JoinPath(dir, "known_hosts");
  if (auto written = WriteKnownHosts(knownHosts, reporter); !written) return written;
  std::string block = enrol::OpenSSHConfigBlock(
      {proxy->first, proxy->second, *port, *patterns, *user, platform::JoinPath(dir, "ssh_user"),
       platform::JoinPath(dir, "ssh_user-cert.pub"), knownHosts});
  block.pop_back();  // the reporter ends the line
  reporter.Line(block);
  return {};
}

}  // namespace vkt::agent
