#pragma once
// Key-exchange methods (RFC 4253 section 8, RFC 5656, RFC 8731, RFC 8268), the exchange hash and
// the key derivation of RFC 4253 section 7.2.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "result.h"
#include "wire.h"

namespace vkt::ssh {

class KexMethod {
 public:
  virtual ~KexMethod() = default;
  // Our ephemeral public value: Q_C for ECDH and X25519, the magnitude of e for finite-field DH.
  virtual const Bytes& ClientPublic() const = 0;
  // The shared secret K as an unsigned big-endian magnitude, from the server's Q_S or f.
  virtual Result<Bytes> SharedSecret(ByteView serverPublic) = 0;
  virtual const EVP_MD* Hash() const = 0;
  // Finite-field DH carries e and f as mpints; the elliptic methods as strings.
  virtual bool PublicIsMpint() const = 0;
};

// The method with a fresh ephemeral key; an unknown name or OpenSSL failing gives an error.
Result<std::unique_ptr<KexMethod>> MakeKexMethod(const std::string& name);
const std::vector<std::string>& DefaultKexAlgorithms();

// The exchange hash H over the already encoded fields.
struct ExchangeHashInput {
  std::string clientVersion, serverVersion;
  ByteView clientKexInit, serverKexInit, hostKey;
  ByteView clientPublic, serverPublic;  // raw Q values or e/f magnitudes
  bool publicIsMpint;
  ByteView sharedSecret;  // magnitude of K
};
// Like every step here, an error only when OpenSSL fails inside.
Result<Bytes> ExchangeHash(const EVP_MD* md, const ExchangeHashInput& in);

// HASH(K || H || letter || session_id) extended to `size` bytes (RFC 4253 section 7.2).
Result<Bytes> DeriveKey(const EVP_MD* md, ByteView sharedSecret, ByteView exchangeHash,
                        char letter, ByteView sessionId, size_t size);

}  // namespace vkt::ssh
