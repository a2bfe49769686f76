#pragma once
// The algorithm negotiation message, key-exchange methods (RFC 4253 section 8, RFC 5656, RFC 8731,
// RFC 8268), the exchange hash and the key derivation of RFC 4253 section 7.2.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "wire.h"

namespace vkt::ssh {

// SSH_MSG_KEXINIT (RFC 4253 section 7.1), its fields named as there; the reserved uint32 is 0.
struct KexInit {
  std::array<uint8_t, 16> cookie{};
  std::vector<std::string> kex_algorithms;
  std::vector<std::string> server_host_key_algorithms;
  std::vector<std::string> encryption_algorithms_client_to_server;
  std::vector<std::string> encryption_algorithms_server_to_client;
  std::vector<std::string> mac_algorithms_client_to_server;
  std::vector<std::string> mac_algorithms_server_to_client;
  std::vector<std::string> compression_algorithms_client_to_server;
  std::vector<std::string> compression_algorithms_server_to_client;
  std::vector<std::string> languages_client_to_server;
  std::vector<std::string> languages_server_to_client;
  bool first_kex_packet_follows = false;
};

// The whole payload, message number included. Bytes after the reserved field are ignored, as
// for any message, so that later versions may extend it.
Result<KexInit> ParseKexInit(ByteView payload);
Bytes MarshalKexInit(const KexInit& init);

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
const std::vector<std::string>& DefaultHostKeyAlgorithms();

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
Result<Bytes> DeriveKey(const EVP_MD* md, ByteView sharedSecret, ByteView exchangeHash, char letter,
                        ByteView sessionId, size_t size);

}  // namespace vkt::ssh
