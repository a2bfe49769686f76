#pragma once
// Connecting to the target host, directly or through the SSH proxy as a jump host, and running
// the interactive shell there. Each function reports its own failures and returns; only bad
// credentials (exit status 1) and a terminal that cannot be prepared (abort, status 2) end the
// process.

#include <string>

namespace vkt::ssh_client {

// Connects through the proxy when `proxyAddr` is not empty, otherwise directly; then logs the
// completion line, whatever the outcome.
void RunSSHClient(const std::string& user, const std::string& proxyAddr,
                  const std::string& targetAddr, const std::string& certPath,
                  const std::string& keyPath, const std::string& hostCAPath);

void connectToHost(const std::string& user, const std::string& targetAddr,
                   const std::string& certPath, const std::string& keyPath,
                   const std::string& hostCAPath);

void connectToBastionHost(const std::string& user, const std::string& proxyAddr,
                          const std::string& targetAddr, const std::string& certPath,
                          const std::string& keyPath, const std::string& hostCAPath);

}  // namespace vkt::ssh_client
