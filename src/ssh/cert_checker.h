#pragma once
// Accepts servers by their OpenSSH host certificates: the certificate must be of type host,
// signed by a CA that the host-authority callback trusts for the address, carry no unsupported
// critical option, name the host among its principals (when it lists any) and be valid now.
// Plain host keys are always refused.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "certificate.h"
#include "host_key_callback.h"

namespace vkt::ssh {

struct CertChecker {
  // Whether `authority` (the CA key that signed the presented certificate) may vouch for hosts
  // at `address` (host:port as dialled). An error (the trust anchor cannot be read) fails the
  // check with that error.
  std::function<Result<bool>(const PublicKey& authority, const std::string& address)>
      isHostAuthority;
  // Whether the certificate has been revoked; none are when empty.
  std::function<bool(const Certificate& cert)> isRevoked;
  // Critical options this system honours. source-address is always let through: it concerns
  // user certificates on the server side.
  std::vector<std::string> supportedCriticalOptions;
  // Seconds since 1970; the system clock when empty.
  std::function<int64_t()> clock;

  // The full host-key check, in this order: certificate, type host, authority, then CheckCert
  // with the host part of the address.
  Status CheckHostKey(const std::string& address, const PublicKey& key) const;
  // Revocation, critical options, principal, validity period, CA signature.
  Status CheckCert(const std::string& principal, const Certificate& cert) const;
  // CheckHostKey as a transport host-key callback (holds a copy of this checker).
  HostKeyCallback Callback() const;
};

}  // namespace vkt::ssh
