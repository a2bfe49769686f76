#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "common/context.h"

namespace vkt::agent {

struct OpenSSHConfigOptions {
  std::string proxy;  // empty: the proxy remembered in config.json, with its own port
  int64_t proxySshPort = 4020;
  int64_t port = 4022;
  std::optional<std::string> hosts;  // Host patterns; none: every name under the proxy's domain
};

// `vkt config`: writes known_hosts in the state directory (vkt's host CA keys, staged and
// owner-only) and prints the OpenSSH client configuration block that uses it (enrol/
// openssh_config.h) on standard output, which nothing else is written to, as it is meant to be
// appended to ~/.ssh/config. Needs a login: the host CA and the user certificate.
Status PrintOpenSSHConfig(const OpenSSHConfigOptions& options, const common::Context& ctx);

}  // namespace vkt::agent
