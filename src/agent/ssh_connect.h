#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "common/context.h"

namespace vkt::agent {

// What `vkt ssh` was asked to do, as the command line gave it.
struct SshOptions {
  std::string user;
  std::string host;
  int64_t port = 0;
  std::string proxy;  // empty: the proxy remembered in config.json, if any
  int64_t proxySshPort = 0;
  // The credential files, as names inside the state directory.
  std::string userCert;
  std::string userKey;
  std::string hostCACert;
};

// `vkt ssh user@host`: an interactive shell on the host, through the SSH proxy or directly.
Status SSHConnect(const SshOptions& options, const common::Context& ctx);

}  // namespace vkt::agent
