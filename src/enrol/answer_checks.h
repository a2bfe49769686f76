#pragma once
// Checks of an Auth Server answer before anything of it is stored: a certificate must parse and
// certify the key made in this run, a CA bundle must parse. A failed check makes the whole answer
// unusable, like a body that does not decode. Errors name the answer's field.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/openssl_ptr.h"
#include "base/result.h"

namespace vkt::enrol {

// The certificates of the CERTIFICATE blocks of a PEM text. `unusable`, when given, counts the
// blocks that are of another type or do not parse.
std::vector<X509Ptr> PEMCertificates(std::string_view pem, size_t* unusable = nullptr);

// A PEM bundle with at least one block, every block a certificate that parses.
Status CheckPEMBundle(std::string_view field, std::string_view pem);

// A PEM bundle as above whose first certificate is for the public key `publicDER`: PKCS#1
// RSAPublicKey DER when `pkcs1`, else SubjectPublicKeyInfo DER.
Status CheckTLSCertificate(std::string_view field, std::string_view pem,
                           const std::string& publicDER, bool pkcs1);

// An OpenSSH key line (a CA's public key or certificate).
Status CheckSSHKeyLine(std::string_view field, std::string_view text);

// An OpenSSH certificate line for the RSA key whose PKCS#1 RSAPublicKey DER is `rsaPublicDER`.
Status CheckSSHCertificate(std::string_view field, std::string_view text,
                           const std::string& rsaPublicDER);

// The certificate fields of a user or host answer, as text; an empty field is not checked.
struct CertificateAnswer {
  std::string sshCertificate;
  // SSH CA keys by field name.
  std::vector<std::pair<const char*, std::string>> sshKeyLines;
  std::string tlsCertificate;
  std::string tlsCABundle;
};

// Every check above that applies to the answer, for the SSH key (PKCS#1 DER) and the TLS key
// (the same bytes with `rsaCert`, else SubjectPublicKeyInfo DER) of this run. The first failure.
Status CheckCertificateAnswer(const CertificateAnswer& answer, const std::string& sshPublicDER,
                              const std::string& tlsPublicDER, bool rsaCert);

}  // namespace vkt::enrol
