/*
 * Checks that the parts of a certificate answer parse and that its certificates carry the public
 * keys the caller passes in. CheckCertificateAnswer runs the checks field by field and returns the
 * first failure. The TLS check compares keys through OpenSSL, while the SSH check rebuilds the
 * key's wire form and compares bytes. OpenSSL's error queue is emptied along the way, so that an
 * old entry does not turn up as the reason of a later error.
 */
#include "enrol/answer_checks.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstring>

#include "ssh/authorized_keys.h"
#include "ssh/certificate.h"

namespace vkt::enrol {
namespace {

Error FieldError(std::string_view field, std::string_view what) {
  return MakeError(std::string(field) + ": " + std::string(what));
}

// `pkcs1` selects the bare RSA key encoding; otherwise the DER is a SubjectPublicKeyInfo, which
// names its own algorithm.
Result<PKeyPtr> PublicKeyFromDER(const std::string& der, bool pkcs1) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  EVP_PKEY* key =
      pkcs1 ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len) : d2i_PUBKEY(nullptr, &p, len);
  if (!key) return OpenSSLError("public key of this run");
  return PKeyPtr(key);
}

// OpenSSL allocates the number as `bn` starts null, so it is freed here. A missing parameter gives
// an empty vector.
std::vector<uint8_t> BignumParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  std::vector<uint8_t> out;
  if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
    out.resize(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
  }
  BN_free(bn);
  return out;
}

}  // namespace

std::vector<X509Ptr> PEMCertificates(std::string_view pem, size_t* unusable) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> certs;
  size_t bad = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Fails at the end of the input as well as on a damaged block; either ends the loop, and the
    // error it queues is cleared below.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    X509* cert = nullptr;
    // Blocks with another label, or with PEM headers as encrypted ones have, count as unusable.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 moves the pointer it is given, so a copy is passed and `data` stays fit for
      // OPENSSL_free.
      const unsigned char* p = data;
      cert = d2i_X509(nullptr, &p, len);
    }
    if (cert) {
      certs.emplace_back(cert);
    } else {
      ++bad;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (unusable) *unusable = bad;
  return certs;
}

Status CheckPEMBundle(std::string_view field, std::string_view pem) {
  size_t unusable = 0;
  // The call on the left fills `unusable` before the right side reads it. One bad block fails the
  // whole bundle, as does a bundle with no certificate.
  if (PEMCertificates(pem, &unusable).empty() || unusable != 0)
    return FieldError(field, "not a bundle of PEM certificates");
  return {};
}

Status CheckTLSCertificate(std::string_view field, std::string_view pem,
                           const std::string& publicDER, bool pkcs1) {
  if (auto st = CheckPEMBundle(field, pem); !st) return st;
  auto want = PublicKeyFromDER(publicDER, pkcs1);
  if (!want) return want.error();
  // The first certificate is the one compared; any after it need only parse. CheckPEMBundle has
  // made sure that front() exists, and the temporary vector keeps the borrowed key alive until the
  // comparison is done.
  if (EVP_PKEY_eq(X509_get0_pubkey(PEMCertificates(pem).front().get()), want->get()) != 1) {
    ERR_clear_error();
    return FieldError(field, "certificate is not for the key of this login");
  }
  return {};
}

Status CheckSSHKeyLine(std::string_view field, std::string_view text) {
  if (auto key = ssh::ParseAuthorizedKey(text); !key) return FieldError(field, key.error().message);
  return {};
}

Status CheckSSHCertificate(std::string_view field, std::string_view text,
                           const std::string& rsaPublicDER) {
  auto line = ssh::ParseAuthorizedKey(text);
  if (!line) return FieldError(field, line.error().message);
  // A plain public key line parses too, but is no Certificate, so the cast gives null.
  const auto* cert = dynamic_cast<const ssh::Certificate*>(line->key.get());
  if (!cert) return FieldError(field, "not an OpenSSH certificate");
  auto want = PublicKeyFromDER(rsaPublicDER, true);
  if (!want) return want.error();
  // The certified key's wire form, as ssh-keygen writes an RSA public key.
  ssh::Writer blob;
  // The order is fixed by the SSH format: algorithm name, exponent, then modulus. Swapping the two
  // numbers would make every comparison fail.
  blob.String("ssh-rsa")
      .MpintFromMagnitude(BignumParam(want->get(), OSSL_PKEY_PARAM_RSA_E))
      .MpintFromMagnitude(BignumParam(want->get(), OSSL_PKEY_PARAM_RSA_N));
  if (cert->key->Marshal() != blob.bytes())
    return FieldError(field, "certificate is not for the key of this login");
  return {};
}

Status CheckCertificateAnswer(const CertificateAnswer& answer, const std::string& sshPublicDER,
                              const std::string& tlsPublicDER, bool rsaCert) {
  // An empty field counts as not sent and is skipped, so an answer with all fields empty passes.
  if (!answer.sshCertificate.empty()) {
    if (auto st = CheckSSHCertificate("SSHCertificate", answer.sshCertificate, sshPublicDER); !st)
      return st;
  }
  for (const auto& [field, text] : answer.sshKeyLines) {
    if (text.empty()) continue;
    if (auto st = CheckSSHKeyLine(field, text); !st) return st;
  }
  if (!answer.tlsCertificate.empty()) {
    // `rsaCert` says how `tlsPublicDER` is encoded; the SSH key is always read as PKCS#1.
    if (auto st =
            CheckTLSCertificate("TLSCertificate", answer.tlsCertificate, tlsPublicDER, rsaCert);
        !st)
      return st;
  }
  if (!answer.tlsCABundle.empty()) {
    if (auto st = CheckPEMBundle("TLSCACertBundle", answer.tlsCABundle); !st) return st;
  }
  return {};
}

}  // namespace vkt::enrol
