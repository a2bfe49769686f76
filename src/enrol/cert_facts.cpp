/*
 * Turns X.509 and OpenSSH certificates into plain facts for display. X.509 text goes from
 * PEMCertificates through DescribeX509, which takes the fingerprint over the bytes of CertDer;
 * OpenSSH text is parsed by ParseSSHCertificate and described by DescribeSSHCert. HostCAKeys
 * instead gathers the signing keys of a whole file. A time that cannot be read or a name that
 * cannot be printed becomes an empty value, not an error.
 */
#include "enrol/cert_facts.h"

#include <openssl/err.h>

#include <algorithm>
#include <ctime>

#include "base/openssl_ptr.h"
#include "enrol/answer_checks.h"
#include "enrol/fingerprint.h"
#include "platform/file.h"
#include "ssh/authorized_keys.h"

namespace vkt::enrol {
namespace {

// 9999-12-31 23:59:59 UTC, the last second the time forms can write.
constexpr int64_t kLastSecond = 253402300799;

// The limit is applied while the value is still unsigned: 2^64-1 becomes 253402300799, where
// casting first would give -1.
common::Moment CertSecond(uint64_t seconds) {
  return common::Moment::FromUnix(
      static_cast<int64_t>(std::min<uint64_t>(seconds, static_cast<uint64_t>(kLastSecond))));
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // RFC 2253, with UTF-8 left as it is rather than escaped byte by byte.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    // OpenSSL keeps errors in a per-thread queue; left there, this one could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

common::Moment CertMoment(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return common::Moment::FromUtcFields(tm);
}

std::string CertDer(X509* cert) {
  unsigned char* der = nullptr;
  // With a null der, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free once copied.
  const int n = i2d_X509(cert, &der);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

X509Facts DescribeX509(X509* cert) {
  return {NameText(X509_get_subject_name(cert)),
          {CertMoment(X509_get0_notBefore(cert)), CertMoment(X509_get0_notAfter(cert))},
          GetCertFingerprint(CertDer(cert))};
}

Result<std::vector<X509Facts>> DescribePEMBundle(std::string_view pem) {
  size_t unusable = 0;
  std::vector<X509Ptr> certs = PEMCertificates(pem, &unusable);
  // Tested first, so a text whose blocks are all broken is told as holding no certificate; one
  // good and one broken block give the second error.
  if (certs.empty()) return MakeError("no certificate in it");
  if (unusable != 0) return MakeError("a block that is no certificate in it");
  std::vector<X509Facts> out;
  for (const X509Ptr& cert : certs) out.push_back(DescribeX509(cert.get()));
  return out;
}

common::Validity SSHCertValidity(const ssh::Certificate& cert) {
  common::Validity v{CertSecond(cert.validAfter), std::nullopt};
  // Compared before CertSecond limits the value: afterwards a certificate without end would look
  // like one that ends in 9999.
  if (cert.validBefore != ssh::Certificate::kForever) v.until = CertSecond(cert.validBefore);
  return v;
}

SSHCertFacts DescribeSSHCert(const ssh::Certificate& cert) {
  return {cert.keyId,
          cert.validPrincipals,
          cert.key ? cert.key->Type() : std::string(),
          cert.serial,
          SSHCertValidity(cert),
          cert.signatureKey ? ssh::FingerprintSHA256(*cert.signatureKey) : std::string()};
}

Result<std::unique_ptr<ssh::Certificate>> ParseSSHCertificate(std::string_view text) {
  auto line = ssh::ParseAuthorizedKey(text);
  if (!line) return MakeError("no OpenSSH key in it");
  if (!dynamic_cast<ssh::Certificate*>(line->key.get())) {
    return MakeError("a plain key, not a certificate");
  }
  // The key is released only after the type test, so a plain key stays owned by line and is freed
  // with it.
  return std::unique_ptr<ssh::Certificate>(static_cast<ssh::Certificate*>(line->key.release()));
}

Result<std::unique_ptr<ssh::Certificate>> ReadSSHCertificate(const common::StatePaths& paths,
                                                             const std::string& path) {
  auto text = paths.Read(path);
  if (!text) return text.error();
  auto cert = ParseSSHCertificate(*text);
  if (!cert) return Wrap(path + ": ", cert.error());
  return cert;
}

std::vector<std::shared_ptr<const ssh::PublicKey>> HostCAKeys(std::string_view text) {
  std::vector<std::shared_ptr<const ssh::PublicKey>> keys;
  for (const ssh::AuthorizedKey& line : ssh::ParseAuthorizedKeys(text)) {
    auto* cert = dynamic_cast<const ssh::Certificate*>(line.key.get());
    if (!cert || !cert->signatureKey) continue;
    bool known = false;
    // Compares the keys themselves, not their pointers: certificates signed by A, B and A again
    // give A, B.
    for (const auto& k : keys) known = known || ssh::KeysEqual(*k, *cert->signatureKey);
    if (!known) keys.push_back(cert->signatureKey);
  }
  return keys;
}

}  // namespace vkt::enrol
