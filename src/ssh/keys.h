#pragma once
// Public keys, signatures and signers for ssh-ed25519, ecdsa-sha2-nistp256/384/521 and ssh-rsa
// (signing with rsa-sha2-256/512), plus their OpenSSH certificate forms (certificate.h).

#include <memory>
#include <string>
#include <vector>

#include "base/openssl_ptr.h"
#include "base/result.h"
#include "wire.h"

namespace vkt::ssh {

class PublicKey {
 public:
  virtual ~PublicKey() = default;
  // The key type name as on the wire, e.g. "ssh-ed25519" or "ssh-rsa-cert-v01@openssh.com".
  virtual std::string Type() const = 0;
  // The wire encoding of the key (the public key blob).
  virtual Bytes Marshal() const = 0;
  // Checks an SSH signature blob (string algorithm, string signature) over `data`. For a
  // certificate, the certified key checks it. Fails with a message on a bad signature, an
  // algorithm that does not fit the key, or a malformed blob.
  virtual Status Verify(ByteView data, ByteView signature) const = 0;
};

// Parses a public key blob, certificates included.
Result<std::unique_ptr<PublicKey>> ParsePublicKey(ByteView blob);

// Reads the fields that follow the type name in the blob of a plain (not certificate) key of
// `type`: how certificates carry the certified key.
Result<std::unique_ptr<PublicKey>> ParsePublicKeyFields(const std::string& type, Reader& r);

// OpenSSL's group name for an ECDSA key type ("P-256" for "ecdsa-sha2-nistp256"); null for
// other types.
const char* EcdsaGroupName(std::string_view keyType);

// Wire encodings compared in constant time.
bool KeysEqual(const PublicKey& a, const PublicKey& b);

// "SHA256:" followed by the unpadded Base64 of the SHA-256 of the key blob, as ssh-keygen -l.
std::string FingerprintSHA256(const PublicKey& key);

// The key type that a public-key algorithm name uses: "rsa-sha2-512" -> "ssh-rsa",
// "rsa-sha2-256-cert-v01@openssh.com" -> "ssh-rsa-cert-v01@openssh.com"; others unchanged.
std::string KeyTypeForAlgorithm(const std::string& algorithm);
// The signature algorithm that a public-key algorithm name signs with: the certificate suffix
// dropped, "ssh-ed25519-cert-v01@openssh.com" -> "ssh-ed25519",
// "rsa-sha2-512-cert-v01@openssh.com" -> "rsa-sha2-512".
std::string SignatureAlgorithmFor(const std::string& algorithm);

// Signs with a private key. The public key it presents may be a certificate for that key.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual const PublicKey& Public() const = 0;
  // Signature algorithms this signer can make, most preferred first (for RSA keys
  // rsa-sha2-512 and rsa-sha2-256; for certificates the -cert-v01@openssh.com names).
  virtual std::vector<std::string> Algorithms() const = 0;
  // Returns the SSH signature blob (string algorithm, string signature) over `data`. `algorithm`
  // is one of Algorithms() (a certificate algorithm name signs with the plain key's algorithm).
  virtual Result<Bytes> Sign(ByteView data, const std::string& algorithm) const = 0;
};

// A signer of a private key: RSA (at least 1024 bits), ECDSA on P-256/384/521 or Ed25519.
Result<std::unique_ptr<Signer>> NewSignerFromKey(PKeyPtr key);

}  // namespace vkt::ssh
