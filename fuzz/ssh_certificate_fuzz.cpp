// OpenSSH certificates: the first byte picks the certificate type, the rest is the blob after
// the type name. Whatever parses must encode back to the same bytes and survive the host
// certificate checks.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ssh/cert_checker.h"
#include "ssh/certificate.h"

namespace ssh = vkt::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTypes[] = {
      "ssh-ed25519-cert-v01@openssh.com",         "ssh-rsa-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
  };
  if (size == 0) return 0;
  ssh::Writer w;
  w.String(kTypes[data[0] % 5]).Raw(ssh::ByteView(data + 1, size - 1));
  auto cert = ssh::ParseCertificate(w.bytes());
  if (!cert) return 0;
  if ((*cert)->Marshal() != w.bytes()) std::abort();  // encoding is canonical
  (void)(*cert)->VerifySignature();
  ssh::CertChecker checker;
  checker.isHostAuthority = [](const ssh::PublicKey&, const std::string&) { return true; };
  checker.clock = [] { return int64_t{1700000000}; };
  std::string principal = (*cert)->validPrincipals.empty() ? "h" : (*cert)->validPrincipals[0];
  (void)checker.CheckHostKey("[" + principal + "]:22", **cert);
  (void)checker.CheckCert(principal, **cert);
  return 0;
}
