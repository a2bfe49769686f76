#pragma once
// OpenSSH certificates (*-cert-v01@openssh.com): a public key with identity, validity and usage
// fields, signed by a CA key.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keys.h"

namespace vkt::ssh {

// One critical option or extension. `data` holds the option's data field as sent: empty for a
// flag, a nested string for options with a value.
struct CertOption {
  std::string name;
  std::string data;
};

class Certificate final : public PublicKey {
 public:
  static constexpr uint32_t kUserCert = 1;
  static constexpr uint32_t kHostCert = 2;
  // A valid-before of all ones means the certificate never expires.
  static constexpr uint64_t kForever = ~uint64_t{0};

  // The certified key's type with "-cert-v01@openssh.com" appended.
  std::string Type() const override;
  // The certificate blob, exactly as it was parsed or as it is signed.
  Bytes Marshal() const override;
  // Signatures made with the certified key.
  Status Verify(ByteView data, ByteView signature) const override;

  // The blob up to and including the signature key: what the CA signs.
  Bytes BytesForSigning() const;
  // Checks the CA signature with the signature key.
  Status VerifySignature() const;
  // Sets the signature key to the CA's public key and signs the certificate with `algorithm`.
  Status SignWith(const Signer& ca, const std::string& algorithm);

  Bytes nonce;
  std::shared_ptr<const PublicKey> key;  // the certified key
  uint64_t serial = 0;
  uint32_t certType = 0;
  std::string keyId;
  std::vector<std::string> validPrincipals;
  uint64_t validAfter = 0;
  uint64_t validBefore = 0;
  std::vector<CertOption> criticalOptions;
  std::vector<CertOption> extensions;
  Bytes reserved;
  std::shared_ptr<const PublicKey> signatureKey;  // the CA key; never a certificate
  Bytes signature;
};

// Parses a certificate blob. Options must be in strictly increasing name order; a signature key
// that is itself a certificate is refused.
Result<std::unique_ptr<Certificate>> ParseCertificate(ByteView blob);

// A signer that presents `cert` and signs with `signer`'s key. Fails unless the certificate
// certifies exactly that key. RSA certificates sign with rsa-sha2-512/256 and offer the
// rsa-sha2-512/256-cert-v01@openssh.com names.
Result<std::unique_ptr<Signer>> NewCertSigner(std::shared_ptr<const Certificate> cert,
                                              std::unique_ptr<Signer> signer);

}  // namespace vkt::ssh
