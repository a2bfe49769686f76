#pragma once
// OpenSSH client configuration for the hosts behind the SSH proxy: a block for ~/.ssh/config
// that takes ssh, scp, sftp and the tools built on them through the proxy as a jump host with
// vkt's user certificate, and a known_hosts file that trusts vkt's host CA keys alone.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ssh/keys.h"

namespace vkt::enrol {

struct OpenSSHConfigSettings {
  std::string proxyHost;  // the proxy's name or address, as dialled
  uint16_t proxyPort = 0;
  uint16_t port = 0;                  // the hosts' SSH port
  std::vector<std::string> patterns;  // the Host patterns of the hosts behind the proxy
  std::string proxyUser;              // the login name on the proxy
  // In the platform's form.
  std::string identityFile, certificateFile, knownHostsFile;
};

// The block: an entry for the proxy under an alias of its own (so that no pattern of the hosts,
// and no host of the same name, takes its options), then one for the hosts behind it.
std::string OpenSSHConfigBlock(const OpenSSHConfigSettings& s);

// The known_hosts text: "@cert-authority * <key>" for each host CA key.
std::string KnownHostsText(const std::vector<std::shared_ptr<const ssh::PublicKey>>& caKeys);

// A file name as an OpenSSH configuration value: in double quotes, "%" doubled for an option that
// expands % tokens (`tokens`; GlobalKnownHostsFile does not), and a backslash before a double
// quote, and before a backslash that the parser would otherwise read as an escape (one before a
// backslash, a quote or the end), so that a Windows path keeps its single backslashes.
std::string QuoteConfigPath(std::string_view path, bool tokens = true);

// The Host patterns of a --hosts value: separated by commas or blanks; none may hold a quote,
// "#", a backslash or a control character.
Result<std::vector<std::string>> ParseHostPatterns(std::string_view text);

// Every name under the proxy's domain: "*.velkari.example" for proxy.velkari.example. Fails for
// an address, or a name of fewer than three labels, whose domain would take in strangers' hosts.
Result<std::string> DefaultHostPattern(std::string_view proxyHost);

// Whether `host` may stand in the configuration as a host name: letters, digits and ".-_:" only.
bool PlainHostName(std::string_view host);

// Whether `word` may stand in the configuration as a value without quotes (a login name): no
// blank, quote, "#", "%", backslash or control character.
bool PlainConfigWord(std::string_view word);

}  // namespace vkt::enrol
