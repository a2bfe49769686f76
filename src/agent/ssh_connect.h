#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "common/reporter.h"

namespace vkt::agent {

// `vkt ssh user@host`: an interactive shell on the host, through the SSH proxy or directly. The
// three file names are relative to the state directory.
Status SSHConnect(const std::string& user, const std::string& host, int64_t port,
                  const std::string& proxy, int64_t proxySshPort, const std::string& userCert,
                  const std::string& userKey, const std::string& hostCACert,
                  common::Reporter& reporter);

}  // namespace vkt::agent
