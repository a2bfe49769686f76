#pragma once
// config.json in the state directory: what the last user login learnt, so that later runs may
// leave out --auth-server and --proxy.

#include <string>

#include "common/context.h"
#include "common/file.h"
#include "common/json.h"
#include "common/log.h"

namespace vkt::enrol {

namespace json = common::json;

struct ClientConfig {
  std::string GatewayDomain;
  std::string UserEmail;
  std::string SSHProxyAddr;

  static constexpr auto JsonFields() {
    return json::Record("agent.ClientConfig",
                        json::Bind("gateway_domain", &ClientConfig::GatewayDomain),
                        json::Bind("user_email", &ClientConfig::UserEmail),
                        json::Bind("ssh_proxy_addr", &ClientConfig::SSHProxyAddr));
  }
  std::string PlainForm() const {
    return common::PlainFields(GatewayDomain, UserEmail, SSHProxyAddr);
  }
};

// What a read of the state directory's config.json found: the record (what could be decoded; empty
// when there is no file), and why it could not be read whole: the reason, and whether the file
// could not be read at all (rather than decoded).
struct ConfigRead {
  ClientConfig config;
  std::string problem;
  bool unreadable = false;
};
ConfigRead ReadClientConfigFile(const common::StatePaths& paths);

// Reads config.json from the state directory. Never fails: a missing file gives an empty record
// silently; an unreadable or malformed one is told as an "Error reading config ..." line and gives
// what could be decoded.
ClientConfig ReadClientConfig(const common::Context& ctx);

// config.json at `path` as a login stores it: the Auth Server name used by the login and the
// e-mail and proxy addresses from the Auth Server's Config record.
common::FileOutput ClientConfigFile(const std::string& path, const std::string& authServer,
                                    const std::string& userEmail, const std::string& sshProxyAddr);

// Replaces the state directory's config.json with ClientConfigFile. Failures go to the log only.
void WriteClientConfig(const common::StatePaths& paths, const std::string& authServer,
                       const std::string& userEmail, const std::string& sshProxyAddr);

}  // namespace vkt::enrol
