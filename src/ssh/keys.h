#pragma once
// Public keys, signatures and signers for ssh-ed25519, ecdsa-sha2-nistp256/384/521 and ssh-rsa
// (signing with rsa-sha2-256/512), plus their OpenSSH certificate forms (certificate.h).

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "ssh/wire.h"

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

// Wire encodings compared in constant time.
bool KeysEqual(const PublicKey& a, const PublicKey& b);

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

}  // namespace vkt::ssh
