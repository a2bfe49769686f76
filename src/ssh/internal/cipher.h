#pragma once
// Packet protection for one direction of a connection: the ciphers and MACs of the binary packet
// protocol. A packet in the buffer is uint32 packet_length, byte padding_length, payload, padding.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "wire.h"

namespace vkt::ssh {

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Padding aligns to this (at least 8).
  virtual size_t BlockSize() const = 0;
  // Bytes after the packet: MAC or authentication tag.
  virtual size_t MacSize() const = 0;
  // Whether packet_length is sent in the clear for alignment purposes (AEAD and encrypt-then-MAC:
  // padding aligns the rest of the packet, not the length field).
  virtual bool LengthExcludedFromAlignment() const = 0;
  // Bytes needed before the length can be read (the first cipher block for encrypted lengths).
  virtual size_t LengthPrefixSize() const = 0;

  // Encrypts pkt[0, size) in place and writes MacSize() bytes at mac. An error (OpenSSL failing
  // inside) leaves the cipher unusable; the connection ends with it.
  virtual Status Seal(uint32_t seq, uint8_t* pkt, size_t size, uint8_t* mac) = 0;
  // Reads packet_length from the first LengthPrefixSize() bytes (may decrypt them in place).
  virtual Result<uint32_t> OpenLength(uint32_t seq, uint8_t* pkt) = 0;
  // packet_length without changing any state, where the cipher allows it (not for a length
  // encrypted with a running stream cipher). nullopt also when it cannot be computed.
  virtual std::optional<uint32_t> PeekLength(uint32_t seq, const uint8_t* pkt) = 0;
  // Checks the MAC or tag of pkt[0, size) and decrypts it in place. Tags are compared in
  // constant time.
  virtual Status Open(uint32_t seq, uint8_t* pkt, size_t size, const uint8_t* mac) = 0;
};

// Key and IV sizes a cipher or MAC needs; unknown names give nullopt.
struct CipherSpec {
  size_t keySize;
  size_t ivSize;
  bool aead;  // the MAC is part of the cipher; no separate MAC is negotiated
};
std::optional<CipherSpec> LookupCipher(const std::string& name);
std::optional<size_t> MacKeySize(const std::string& name);

// The cipher for `cipher`+`mac` (mac ignored for AEAD ciphers) with the derived key material. An
// unknown name, a key of the wrong size or OpenSSL failing to set it up give an error.
Result<std::unique_ptr<PacketCipher>> MakePacketCipher(const std::string& cipher,
                                                       const std::string& mac, ByteView key,
                                                       ByteView iv, ByteView macKey, bool encrypt);
// No protection: the state before the first key exchange.
std::unique_ptr<PacketCipher> MakeNullCipher();

// Names in our order of preference.
const std::vector<std::string>& DefaultCiphers();
const std::vector<std::string>& DefaultMacs();

}  // namespace vkt::ssh
