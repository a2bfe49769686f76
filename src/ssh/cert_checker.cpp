/*
 * Decides whether a host key presented for an address is an acceptable certificate. CheckHostKey
 * settles the kind of key, the certificate type and the signing authority, then passes the host
 * part of the address to CheckCert, which looks at revocation, critical options, principals,
 * validity period and signature. The first failure ends the check and its error is returned.
 * Callback wraps the same path for callers that take a function.
 */
#include "cert_checker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/host_port.h"
#include "base/quote.h"

namespace vkt::ssh {
namespace {

constexpr std::string_view kSourceAddress = "source-address";

std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += base::Quote(list[i]);
  }
  return out + "]";
}

// CA signature algorithms accepted on certificates; ssh-rsa (RSA with SHA-1) is not among them,
// as OpenSSH refuses it by default.
constexpr std::string_view kCaSignatureAlgorithms[] = {
    "rsa-sha2-256",        "rsa-sha2-512",        "ssh-ed25519",
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};

// The signature begins with its algorithm's name, which is read and compared before
// VerifySignature runs. A name that cannot be read gives the same error as a signature that does
// not verify.
Status CheckSignatureAlgorithm(ByteView signature) {
  auto algorithm = Reader(signature).Text();
  if (!algorithm) return MakeError("ssh: certificate signature does not verify");
  if (std::find(std::begin(kCaSignatureAlgorithms), std::end(kCaSignatureAlgorithms), *algorithm) ==
      std::end(kCaSignatureAlgorithms))
    return MakeError("ssh: certificate signature algorithm " + base::Quote(*algorithm) +
                     " not accepted" + (*algorithm == "ssh-rsa" ? " (SHA-1)" : ""));
  return {};
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status CertChecker::CheckHostKey(const std::string& address, const PublicKey& key) const {
  const auto* cert = dynamic_cast<const Certificate*>(&key);
  if (!cert) return MakeError("ssh: non-certificate host key");
  if (cert->certType != Certificate::kHostCert)
    return MakeError("ssh: certificate presented as a host key has type " +
                     std::to_string(cert->certType));
  // With isHostAuthority unset no authority is accepted, so every host certificate is refused. The
  // callback gets the whole address, port included, and an error from it is returned as it is,
  // apart from a plain no.
  Result<bool> trusted = isHostAuthority ? isHostAuthority(*cert->signatureKey, address) : false;
  if (!trusted) return trusted.error();
  if (!*trusted) return MakeError("ssh: no authorities for hostname: " + address);
  auto hostPort = base::SplitHostPort(address);
  if (!hostPort) return hostPort.error();
  // Host certificates name hosts, never ports.
  return CheckCert(hostPort->first, *cert);
}

Status CertChecker::CheckCert(const std::string& principal, const Certificate& cert) const {
  if (isRevoked && isRevoked(cert))
    return MakeError("ssh: certificate serial " + std::to_string(cert.serial) + " revoked");
  for (const CertOption& option : cert.criticalOptions) {
    if (option.name == kSourceAddress) continue;
    // One name missing from supportedCriticalOptions is enough to refuse the whole certificate.
    if (std::find(supportedCriticalOptions.begin(), supportedCriticalOptions.end(), option.name) ==
        supportedCriticalOptions.end())
      return MakeError("ssh: unsupported critical option " + base::Quote(option.name) +
                       " in certificate");
  }
  // No principals means any name.
  if (!cert.validPrincipals.empty() &&
      std::find(cert.validPrincipals.begin(), cert.validPrincipals.end(), principal) ==
          cert.validPrincipals.end())
    return MakeError("ssh: principal " + base::Quote(principal) +
                     " not in the set of valid principals for given certificate: " +
                     QuoteList(cert.validPrincipals));
  // A clock set by the caller must count seconds since the Unix epoch, as SystemNow does.
  int64_t now = clock ? clock() : SystemNow();
  // Times past 2^63 - 1 read as negative: never valid yet, already expired.
  auto after = static_cast<int64_t>(cert.validAfter);
  if (after < 0 || now < after) return MakeError("ssh: cert is not yet valid");
  auto before = static_cast<int64_t>(cert.validBefore);
  // The start is inclusive and the end exclusive: with validAfter 100 and validBefore 200, times
  // 100 to 199 pass. A validBefore of kForever skips both end tests.
  if (cert.validBefore != Certificate::kForever && (now >= before || before < 0))
    return MakeError("ssh: cert has expired");
  if (auto st = CheckSignatureAlgorithm(cert.signature); !st) return st;
  if (!cert.VerifySignature()) return MakeError("ssh: certificate signature does not verify");
  return {};
}

HostKeyCallback CertChecker::Callback() const {
  // The lambda holds its own copy of the checker, so it may outlive this object, and later changes
  // to this object's fields do not reach it.
  return [checker = *this](const std::string& address, const PublicKey& key) {
    return checker.CheckHostKey(address, key);
  };
}

}  // namespace vkt::ssh
