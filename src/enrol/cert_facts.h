#pragma once
// What a person (or a script) is shown of the certificates in the state directory: X.509
// subjects, validity and fingerprints, and the fields of OpenSSH certificates. Nothing secret.

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/moment.h"
#include "common/paths.h"
#include "common/validity.h"
#include "ssh/certificate.h"

namespace vkt::enrol {

// A certificate time; the zero moment for one that cannot be read.
common::Moment CertMoment(const ASN1_TIME* t);

// The DER bytes of the certificate; empty when it cannot be encoded.
std::string CertDer(X509* cert);

struct X509Facts {
  std::string subject;        // RFC 2253 form, "CN=alice,O=Velkari"; UTF-8 as it is
  common::Validity validity;  // notBefore to notAfter
  std::string sha256;         // of the DER bytes, 64 lower-case hexadecimal digits
};

X509Facts DescribeX509(X509* cert);

// The certificates of a PEM bundle, described; fails when the text holds none, or a block that is
// not a certificate that parses.
Result<std::vector<X509Facts>> DescribePEMBundle(std::string_view pem);

// The validity window of an OpenSSH certificate: valid-before of all ones never ends; times past
// the year 9999 are taken as its last second.
common::Validity SSHCertValidity(const ssh::Certificate& cert);

struct SSHCertFacts {
  std::string keyId;
  std::vector<std::string> principals;
  std::string keyType;  // of the certified key, "ecdsa-sha2-nistp256"
  uint64_t serial = 0;
  common::Validity validity;
  std::string caFingerprint;  // the signing CA key's, "SHA256:..."
};

SSHCertFacts DescribeSSHCert(const ssh::Certificate& cert);

// The OpenSSH certificate of a file's text: its first key line, which must be a certificate.
Result<std::unique_ptr<ssh::Certificate>> ParseSSHCertificate(std::string_view text);
// The same of the state file `path`; errors name it.
Result<std::unique_ptr<ssh::Certificate>> ReadSSHCertificate(const common::StatePaths& paths,
                                                             const std::string& path);

// The CA keys that signed the certificates of a host CA file's text, each once, in the order of
// their first certificate. Lines that are no certificate are left out.
std::vector<std::shared_ptr<const ssh::PublicKey>> HostCAKeys(std::string_view text);

}  // namespace vkt::enrol
