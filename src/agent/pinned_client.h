#pragma once
// The HTTPS client of `init`: no root store; a server is accepted only when the chain it sends is
// well formed, valid now, issued for the dialled host and carries the trusted fingerprint.

#include <openssl/x509.h>

#include <chrono>
#include <string>

#include "base/result.h"
#include "net/https.h"

namespace vkt::agent {

// The checks on a chain as the server sent it (leaf first), in their order, with their log
// entries. Signing certificates must be CA certificates: without that, anyone holding a leaf of
// the same CA could sign a chain for our server's name.
Status CheckServerChain(net::CertChain* chain, const std::string& host,
                        const std::string& trustedFingerprint,
                        std::chrono::system_clock::time_point now);

class PinnedClient {
 public:
  explicit PinnedClient(std::string fingerprint);
  Result<net::Response> Do(const net::Request& request) const;

 private:
  net::Client client_;
};

Result<PinnedClient> GetHttpClientWithCustomTransport(const std::string& fingerprint);

}  // namespace vkt::agent
