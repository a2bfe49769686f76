#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // The remote command's words, sent joined with single blanks; none: the interactive shell.
  std::vector<std::string> command;
  bool forceTty = false;                   // -t
  bool noTty = false;                      // -T
  std::vector<std::string> localForwards;  // -L, as given
  bool noCommand = false;                  // -N
};

// `vkt ssh user@host [command]`: the interactive shell, a remote command or local forwardings on
// the host, through the SSH proxy or directly. The run's exit status (the remote command's in
// command mode), or the failure to hand to Finish. In command mode (a command, or -N) every
// failure of vkt's own after the argument checks ends the run with 255, its line on standard
// error, as OpenSSH's client ends it: standard output carries the command's output alone.
Result<int> SSHConnect(const SshOptions& options, const common::Context& ctx);

}  // namespace vkt::agent
